#!/usr/bin/env python3
"""kestro-web under load (part of make bench).

Imports the test fixture's FCC files into a fresh database, starts samd
serve on it and kestro-web over samd and kestro, as a sysop runs them, then
sends from 32 clients at once: HamDB and Callook JSON lookups, a call's page
(one kestro run each) and a search as JSON, each request on a connection of
its own. Prints each load's line (kestro_web_load) and checks the targets:
a JSON lookup p99 <= 5 ms, a call's page p99 <= 20 ms.

  bench/web_bench.py BUILD_DIR [REQUESTS_PER_CLIENT]
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

CLIENTS = 32
TARGETS = {"/v1/A5KV/json/bench": 5.0, "/A5KV/json": 5.0, "/call/A5KV": 20.0,
           "/api/search?last=jackson": None}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds, what):
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            sys.exit("web_bench: %s did not come up" % what)
        time.sleep(0.02)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def main():
    build = os.path.abspath(sys.argv[1])
    per_client = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    samd = os.path.join(build, "samd", "samd")
    web = os.path.join(build, "kestro-web", "kestro-web")
    load = os.path.join(build, "kestro-web", "kestro_web_load")
    kestro = os.path.join(build, "kestro")
    root = tempfile.mkdtemp(prefix="kestro-web-bench-")
    procs = []
    try:
        db = os.path.join(root, "sam.db")
        run = os.path.join(root, "run")
        data = os.path.join(root, "kestro")
        os.makedirs(os.path.join(data, "help"))
        os.makedirs(os.path.join(data, "wp"))
        with open(os.path.join(data, "KESTRO.CFG"), "w") as f:
            f.write("help/\r\nwp/\r\nN\r\n\r\n")
        shutil.copy(os.path.join(source, "examples", "wp", "1C.WP"), os.path.join(data, "wp"))
        subprocess.run([samd, "import", "--db", db, "--uls",
                        os.path.join(source, "samd", "testdata", "fcc")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, SAMAPI_DIR=run)
        procs.append(subprocess.Popen([samd, "serve", "--db", db], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists(os.path.join(run, "samapi-99.sock")), 20, "samd serve")
        conf = os.path.join(root, "kestro-pg.conf")
        with open(conf, "w") as f:
            f.write("workdir = %s\nkestro = %s\nsamapi_dir = %s\n" % (data, kestro, run))
        port = free_port()
        procs.append(subprocess.Popen(
            [web, "--listen", "127.0.0.1:%d" % port, "--db", db, "--samd", samd],
            env=dict(os.environ, KESTRO_PG_CONF=conf), stdout=subprocess.DEVNULL))
        wait_for(lambda: listening(port), 20, "kestro-web")
        failed = False
        for target, limit in TARGETS.items():
            # A short round first, so that the page cache and samd's table are warm.
            subprocess.run([load, str(port), target, "4", "10"], stdout=subprocess.DEVNULL)
            out = subprocess.run([load, str(port), target, str(CLIENTS), str(per_client)],
                                 capture_output=True, text=True)
            result = json.loads(out.stdout)
            verdict = ""
            if limit is not None:
                ok = result["p99_ms"] <= limit and result["failures"] == 0
                failed |= not ok
                verdict = "  (target p99 <= %g ms: %s)" % (limit, "met" if ok else "MISSED")
            print(out.stdout.strip() + verdict)
        if failed:
            sys.exit(1)
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
