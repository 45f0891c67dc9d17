#!/usr/bin/perl
# One telnet user of a running xfbbd, for tools/package_check.sh (perl-base
# is in every Debian root). Logs CALL in on 127.0.0.1:PORT, answers a new
# user's questions with NAME, CITY, HOME and ZIP when given --register, then
# sends each COMMAND and prints "@@@ COMMAND" and what came back up to the
# next prompt; then leaves with B. A COMMAND "SP TO|TITLE|LINE|..." sends a
# private message to TO, titled TITLE, of those lines. Exit status 1 when the
# BBS does not answer within 20 s.
# Usage: package_fbb_user.pl PORT CALL [--register NAME CITY HOME ZIP] [COMMAND...]
use strict;
use warnings;
use IO::Socket::INET;
use IO::Select;

my ($port, $call, @commands) = @ARGV;
die "usage: package_fbb_user.pl PORT CALL [--register NAME CITY HOME ZIP] [COMMAND...]\n"
  unless defined $call;
my %answers;
if (@commands && $commands[0] eq '--register') {
  my (undef, $name, $city, $home, $zip) = splice(@commands, 0, 5);
  %answers = ('first name :' => $name, '(without ZIP code !)    :' => $city,
              'HomeBBS    :' => $home, 'ZIP code   :' => $zip);
  push @commands, "NH $home";
}
my $prompt = "(H for help) >\r\n";

my $socket;
for my $try (1 .. 200) {
  $socket = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp');
  last if $socket;
  select(undef, undef, undef, 0.1);
}
die "package_fbb_user: cannot connect to port $port\n" unless $socket;
binmode $socket;
my $select = IO::Select->new($socket);
my $pending = '';

# Everything up to and including the first of the marks to come, and the
# mark that came.
sub until_any {
  my @marks = @_;
  my $end = time + 20;
  for (;;) {
    my ($at, $which) = (-1, undef);
    for my $mark (@marks) {
      my $i = index($pending, $mark);
      ($at, $which) = ($i, $mark) if $i >= 0 && ($at < 0 || $i < $at);
    }
    if ($at >= 0) {
      my $got = substr($pending, 0, $at + length $which, '');
      return ($got, $which);
    }
    if (time >= $end) {
      print STDERR "package_fbb_user: no \"$marks[0]\" from xfbbd; got: $pending\n";
      exit 1;
    }
    next unless $select->can_read(0.2);
    my $n = sysread($socket, my $buf, 4096);
    if (!$n) {
      print STDERR "package_fbb_user: xfbbd closed; got: $pending\n";
      exit 1;
    }
    $pending .= $buf;
  }
}
sub send_line { syswrite($socket, "$_[0]\r") }

until_any('Callsign : ');
send_line($call);
for (;;) {
  my ($got, $mark) = until_any(keys %answers, $prompt);
  last if $mark eq $prompt;
  send_line($answers{$mark});
}
for my $command (@commands) {
  if ($command =~ /^SP (.*)/) {
    my ($to, $title, @lines) = split /\|/, $1;
    send_line("SP $to");
    until_any("message to $to : \r\n");
    send_line($title);
    until_any("on a blank line) : \r\n");
    send_line($_) for @lines, '/EX';
    until_any($prompt);
    print "@@@ $command\n";
    next;
  }
  send_line($command);
  my ($got) = until_any($prompt);
  $got =~ s/[^\n]*\Q$prompt\E$//;
  print "@@@ $command\n$got";
}
send_line('B');
close $socket;
