/*
 * Checks the adapters' text handling inside the test process, without starting kestro or a host.
 * The settings tests begin with ParseSettings, which sees only text, and go on to LoadSettings,
 * which adds the checks on the file and on workdir. The argument cases hand the result of
 * KestroArguments to kestro's own CommandTail and CutCommandLine, so a change on either side that
 * breaks their agreement fails here. The remaining tables fix how calls are cut, how reply files
 * are named and what form a reply takes for FBB and LinBPQ.
 */
#include "adapter/adapter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "kestro/startup/startup.h"
#include "kestro/state.h"
#include "platform/platform.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

// The input mixes indents by blanks and a tab, CR LF and LF ends, and keys with and without blanks
// around "=". The value of workdir is followed by a blank and a CR, and both must go, or the path
// would name another directory.
TEST(ParseSettings, ReadsKeysCommentsAndBlanks) {
  AdapterSettings s;
  std::string error;
  ASSERT_TRUE(
      ParseSettings("# Kestro for FBB\n\n  workdir = /var/lib/kestro \r\n"
                    "kestro=/usr/bin/kestro\n\thost = linbpq\n"
                    "import = /var/ax25/fbb/mail/mail.in\n",
                    &s, &error))
      << error;
  EXPECT_EQ(s.workdir, "/var/lib/kestro");
  EXPECT_EQ(s.kestro, "/usr/bin/kestro");
  EXPECT_EQ(s.host, Host::kLinBpq);
  EXPECT_EQ(s.import, "/var/ax25/fbb/mail/mail.in");
}

TEST(ParseSettings, DefaultsBesideWorkdir) {
  AdapterSettings s;
  std::string error;
  // The text has no newline at its end, so the last line must count without one.
  ASSERT_TRUE(ParseSettings("workdir = /srv/k", &s, &error)) << error;
  EXPECT_EQ(s.kestro, "");
  EXPECT_EQ(s.host, Host::kAuto);
  EXPECT_EQ(s.import, "");
  EXPECT_EQ(s.samapi, "");
  EXPECT_EQ(s.samapiDir, "");
  for (const std::string& help : s.help) EXPECT_EQ(help, "");
}

TEST(ParseSettings, SamApiAndHelpTexts) {
  AdapterSettings s;
  std::string error;
  ASSERT_TRUE(
      ParseSettings("workdir = /srv/k\nsamapi = &H9A\nsamapi_dir = /run/samapi\n"
                    "help_fbb_pg = /etc/kestro/help/fbb-pg.txt\n"
                    "help_linbpq_pg = /h/l\nhelp_session = /h/s\nhelp_mail = /h/m\n"
                    "host = auto\n",
                    &s, &error))
      << error;
  // The number is checked but kept as written, prefix included, not converted.
  EXPECT_EQ(s.samapi, "&H9A");
  EXPECT_EQ(s.samapiDir, "/run/samapi");
  EXPECT_EQ(s.help[static_cast<int>(UserPath::kFbbPg)], "/etc/kestro/help/fbb-pg.txt");
  EXPECT_EQ(s.help[static_cast<int>(UserPath::kLinBpqPg)], "/h/l");
  EXPECT_EQ(s.help[static_cast<int>(UserPath::kSession)], "/h/s");
  EXPECT_EQ(s.help[static_cast<int>(UserPath::kMail)], "/h/m");
  EXPECT_EQ(s.host, Host::kAuto);
}

TEST(ParseSettings, TheShippedSampleParses) {
  const std::string sample = testing::ReadFile(testing::SourceDir() + "/adapter/kestro-pg.conf");
  AdapterSettings s;
  std::string error;
  // It works out of the box: the package makes the data directory it names.
  ASSERT_TRUE(ParseSettings(sample, &s, &error)) << error;
  EXPECT_EQ(s.workdir, "/var/lib/kestro");
  // Each help text it names is in the tree under that name.
  for (const std::string& help : s.help) {
    // The prefix is 17 bytes long. An empty entry fails here too, so the sample has to name a text
    // for every path. The assertion must come before substr(17), which throws on a shorter string.
    ASSERT_EQ(help.substr(0, 17), "/etc/kestro/help/") << help;
    EXPECT_TRUE(testing::PathExists(testing::SourceDir() + "/adapter/help/" + help.substr(17)))
        << help;
  }
}

TEST(ParseSettings, RefusesBrokenFiles) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "workdir is not set"},
      {"# only a comment\n", "workdir is not set"},
      {"workdir /srv/k\n", "line 1: expected key = value"},
      {"workdir = /srv/k\nworkdir = /srv/j\n", "line 2: workdir is set twice"},
      {"workdir = srv/k\n", "line 1: workdir must be an absolute path"},
      {"workdir =\n", "line 1: workdir must be an absolute path"},
      {"workdir = /srv/k\nkestro = kestro\n", "line 2: kestro must be an absolute path"},
      {"workdir = /srv/k\nhost = FBB\n", "line 2: host must be auto, fbb or linbpq"},
      {"workdir = /srv/k\nsamapi = 99 h\n",
       "line 2: samapi must be a number, decimal or &H hexadecimal"},
      {"workdir = /srv/k\nsamapi =\n",
       "line 2: samapi must be a number, decimal or &H hexadecimal"},
      {"workdir = /srv/k\nsamapi_dir = run\n", "line 2: samapi_dir must be an absolute path"},
      {"workdir = /srv/k\nhelp_mail = mail.txt\n", "line 2: help_mail must be an absolute path"},
      {"workdir = /srv/k\nhelp_pg = /x\n", "line 2: unknown setting \"help_pg\""},
      {"workdir = /srv/k\x1b[2J\n", "line 1: control byte in workdir"},
      {"workdir = /srv/k\nwpdir = /x\n", "line 2: unknown setting \"wpdir\""},
      {"\n\nimport = relative\n", "line 3: import must be an absolute path"},
  };
  for (const Case& c : cases) {
    // New objects for each case, so that a message left by the case before cannot pass for this
    // one's.
    AdapterSettings s;
    std::string error;
    EXPECT_FALSE(ParseSettings(c.text, &s, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(LoadSettings, MissingFileAndMissingWorkdir) {
  testing::TempDir dir;
  AdapterSettings s;
  std::string error;
  EXPECT_FALSE(LoadSettings(dir.File("none.conf"), &s, &error));
  EXPECT_EQ(error, dir.File("none.conf") + ": cannot read: No such file or directory");
  testing::WriteFile(dir.File("k.conf"), "workdir = " + dir.File("gone") + "\n");
  EXPECT_FALSE(LoadSettings(dir.File("k.conf"), &s, &error));
  EXPECT_EQ(error, dir.File("k.conf") + ": workdir " + dir.File("gone") + " is not a directory");
  // The same file now names a directory that exists, so workdir is all that differs between
  // refusal and success.
  testing::WriteFile(dir.File("k.conf"), "workdir = " + dir.path + "\n");
  EXPECT_TRUE(LoadSettings(dir.File("k.conf"), &s, &error)) << error;
}

TEST(LoadSettings, OnlyAnOrdinaryFileAndAtOnce) {
  testing::TempDir dir;
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(dir.File("fifo.conf").c_str(), 0600), 0);
  testing::MakeDirectory(dir.File("dir.conf"));
  // /dev/zero never comes to an end, so it has to be refused by its type, not after reading it.
  for (const std::string& path :
       {dir.File("fifo.conf"), dir.File("dir.conf"), std::string("/dev/zero")}) {
    AdapterSettings s;
    std::string error;
    EXPECT_FALSE(LoadSettings(path, &s, &error));
    EXPECT_EQ(error, path + ": not an ordinary file");
  }
  // A link to an ordinary file is followed.
  testing::WriteFile(dir.File("k.conf"), "workdir = " + dir.path + "\n");
  ASSERT_EQ(::symlink(dir.File("k.conf").c_str(), dir.File("link.conf").c_str()), 0);
  AdapterSettings s;
  std::string error;
  EXPECT_TRUE(LoadSettings(dir.File("link.conf"), &s, &error)) << error;
}

// A variable set to nothing and one that is not set are different states, and both must give the
// default. The last step also leaves it unset for later tests in this process.
TEST(SettingsPath, EnvironmentOverridesDefault) {
  ::setenv("KESTRO_PG_CONF", "/tmp/x.conf", 1);
  EXPECT_EQ(SettingsPath(), "/tmp/x.conf");
  ::setenv("KESTRO_PG_CONF", "", 1);
  EXPECT_EQ(SettingsPath(), kDefaultSettingsPath);
  ::unsetenv("KESTRO_PG_CONF");
  EXPECT_EQ(SettingsPath(), kDefaultSettingsPath);
}

TEST(CutUserCall, Table) {
  struct Case {
    const char* host;
    const char* call;
  };
  // One bad byte empties the whole result; it is not dropped from the call. Ten bytes pass and
  // eleven give nothing, rather than a call cut short. "-3" is empty because nothing stands before
  // the first "-".
  const Case cases[] = {
      {"Q1USR-0", "Q1USR"}, {"Q1USR", "Q1USR"}, {"q1usr-15", "Q1USR"}, {"Q1USR/P-2", "Q1USR/P"},
      {"-3", ""},           {"", ""},           {"Q1U>R", ""},         {"Q1U]R", ""},
      {"Q1<USR", ""},       {"Q1*USR", ""},     {"@Q1USR", ""},        {"Q1 USR", ""},
      {"Q1USR\r", ""},      {"Q1$USR", ""},     {"Q1\xc4USR", ""},     {"ABCDEFGHIJ", "ABCDEFGHIJ"},
      {"ABCDEFGHIJK", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUserCall(c.host), c.call) << c.host;
}

// Whatever the user types, kestro's own cutting of the tail gives our reply
// name and the user's call, and nothing before the user's text.
TEST(KestroArguments, UserTextCannotMoveAnyMark) {
  struct Case {
    const char* typed;
    const char* request;  // RequestText as kestro cuts it
  };
  // The typed text skips ClassifyRequest, so the order of the arguments alone must hold. In these
  // cases "@", "<" or "[" at the start stays in the request, while a mark after a blank ends it:
  // "Q1ABC @R2 <Q9X>" leaves "Q1ABC ", and neither R2 nor Q9X replaces the reply name or the user.
  const Case cases[] = {
      {"Q1ABC", "Q1ABC"},
      {"q1abc", "Q1ABC"},
      {"@EVIL", "@EVIL"},
      {"<Q9BAD>", "<Q9BAD>"},
      {"[Q9BAD]", "[Q9BAD]"},
      {"> *Q1ABC", "> "},
      {"*@X <Y> *", "@X "},
      {"../../etc/x", "../../ETC/X"},
      {"Q1ABC @R2 <Q9X>", "Q1ABC "},
      {"$(rm -rf)", "$(RM "},
      {"'\";|&`", "'\";|&`"},
      {"", ""},
      {"] <Q9BAD> *Q1", "] "},
      {"@", "@"},
      {"*", ""},
      {"* Q1", " Q1"},
      {"\xff\xfe", "\xff\xfe"},
      // A CR (ClassifyRequest drops it) would end kestro's request.
      {"Q1\rABC", "Q1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"kestro"};
    for (const std::string& a : KestroArguments("KW0123456789ABCDEF", "Q1USR", c.typed))
      argv.push_back(a);
    // Filled only once argv is complete: a later push_back could move the strings and leave these
    // pointers dangling.
    std::vector<const char*> raw;
    for (const std::string& a : argv) raw.push_back(a.c_str());
    ProgramState state;
    CutCommandLine(state, CommandTail(static_cast<int>(raw.size()), raw.data()));
    // kestro adds ".OUT" itself, so the base name is passed without it.
    EXPECT_EQ(state.ReplyFileName, "KW0123456789ABCDEF.OUT") << c.typed;
    EXPECT_EQ(state.UserName, "Q1USR") << c.typed;
    EXPECT_EQ(state.RequestText, c.request) << c.typed;
  }
}

TEST(UniqueReplyBase, UpperCaseHexAndDistinct) {
  const std::string a = UniqueReplyBase();
  const std::string b = UniqueReplyBase();
  EXPECT_NE(a, b);
  // "KW" and 16 digits make 18. The search below starts at index 2 because neither K nor W is a
  // hex digit.
  ASSERT_EQ(a.size(), 18u);
  EXPECT_EQ(a.substr(0, 2), "KW");
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << a;
}

TEST(OutputForms, FbbDoublesDollarsAndDropsEndMarks) {
  // Each "$" is doubled on its own, so a pair already in the reply becomes four.
  EXPECT_EQ(FbbPgOutput("a$b$$c\r\n"), "a$$b$$$$c\r\n");
  // Only the 1Ah byte goes; the text after it is kept.
  EXPECT_EQ(FbbPgOutput("x\x1ay\r\n\x1a"), "xy\r\n");
  EXPECT_EQ(FbbPgOutput(""), "");
}

TEST(OutputForms, LinBpqLineEndsAreCr) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a\r\r\n" only the second CR belongs to the LF, so two CRs remain. A "$" stays single,
  // since doubling is for FBB alone.
  const Case cases[] = {
      {"a\r\nb\r\n", "a\rb\r"}, {"a\nb\n", "a\rb\r"}, {"a\r\r\n", "a\r\r"},
      {"\r\n\r\n", "\r\r"},     {"$x\r", "$x\r"},     {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CrLineEnds(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestro::adapter
