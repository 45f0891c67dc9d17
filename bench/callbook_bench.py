#!/usr/bin/env python3
"""kestro-callbook reading its request line (part of make bench).

Starts kestro-callbook on one end of a Unix socket pair, as inetd starts it
on an accepted connection, with a settings path that does not exist, so
that the answer is the one line of a server not configured and the time is
the reading of the request alone. Sends a line of SIZE bytes (a call, then
1 KB, 64 KB and 1 MB of letters), ended by CR LF or by the client's
shutdown, and times the whole connection until the server closes it.
Prints the median of RUNS connections and the read calls of one, counted
by strace where it is installed. The target: a 1 MB line answered within
1 s.

  bench/callbook_bench.py KESTRO_CALLBOOK [RUNS]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SIZES = [5, 1024, 64 * 1024, 1024 * 1024]


def connection(binary, request, shut, trace=None):
    ours, theirs = socket.socketpair()
    env = {"KESTRO_PG_CONF": "/nonexistent/kestro-pg.conf", "PATH": "/usr/bin:/bin"}
    argv = [binary]
    if trace is not None:
        argv = ["strace", "-f", "-e", "trace=read", "-o", trace, binary]
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL,
                            env=env)
    theirs.close()

    def send():
        try:
            ours.sendall(request)
            if shut:
                ours.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    answer = b""
    while True:
        try:
            chunk = ours.recv(65536)
        except ConnectionResetError:
            # The server closed with bytes of ours unread.
            break
        if not chunk:
            break
        answer += chunk
    took = time.monotonic() - start
    sender.join()
    proc.wait()
    ours.close()
    return took, answer


def read_calls(binary, request, shut):
    if shutil.which("strace") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "trace")
        connection(binary, request, shut, trace)
        with open(trace, encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if " read(0," in line)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    print("kestro-callbook: the request line read and answered (median of %d)" % runs)
    print("%-10s %-8s %10s %12s" % ("line", "ended by", "median ms", "read calls"))
    for size in SIZES:
        line = b"Q1ABC" if size == 5 else b"Q" * size
        for shut in (False, True):
            request = line if shut else line + b"\r\n"
            times = []
            answered = True
            for _ in range(runs):
                took, answer = connection(binary, request, shut)
                answered = answered and bool(answer)
                times.append(took)
            calls = read_calls(binary, request, shut)
            print("%-10d %-8s %10.1f %12s%s" % (size, "shutdown" if shut else "CR LF",
                                                statistics.median(times) * 1000,
                                                "-" if calls is None else calls,
                                                "" if answered else "  (not answered)"))


if __name__ == "__main__":
    main()
