#!/usr/bin/env python3
"""samd on the FCC's files (part of make bench).

Times, on the synthetic licences of uls_generate.py (1.5 million by
default): the import of the weekly straight from its zip beside the import
from the folder it unpacks into, in alternating runs; and a daily of 1,000
changed licences applied to a copy of the imported database and its
answer table: samd update's transaction alone, the answer table made from
the old one after it (as samd update, edit and add do), the whole table
written from the database (as an import does), and the whole samd update
command. Prints medians.

  bench/samd_update_bench.py SAMD SAMD_LOAD DATADIR [LICENCES] [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(argv):
    start = time.monotonic()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("samd_update_bench: %s failed: %s" % (" ".join(argv), p.stderr.decode()))
    return elapsed, p.stdout.decode()


def main():
    samd, load, data = sys.argv[1], sys.argv[2], sys.argv[3]
    licences = int(sys.argv[4]) if len(sys.argv) > 4 else 1500000
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    uls = os.path.join(data, "uls")
    stamp = os.path.join(data, "stamp")
    want = "%d %d" % (licences, os.path.getmtime(os.path.join(ROOT, "bench/uls_daily.py")))
    if not os.path.exists(stamp) or open(stamp).read() != want:
        shutil.rmtree(data, ignore_errors=True)
        print("samd_update_bench: generating %d licences and their zips" % licences, flush=True)
        subprocess.check_call([sys.executable, os.path.join(ROOT, "bench/uls_generate.py"),
                               uls, str(licences)])
        subprocess.check_call([sys.executable, os.path.join(ROOT, "bench/uls_daily.py"),
                               uls, data, "1000"])
        open(stamp, "w").write(want)
    zipfile = os.path.join(data, "l_amat.zip")
    daily = os.path.join(data, "l_am_mon.zip")
    folder_s, zip_s = [], []
    for i in range(runs):
        print("samd_update_bench: import run %d of %d" % (i + 1, runs), flush=True)
        for db in ("folder.db", "zip.db"):
            path = os.path.join(data, db)
            for f in (path, path + ".table"):
                if os.path.exists(f):
                    os.unlink(f)
        order = [("folder", uls, folder_s), ("zip", zipfile, zip_s)]
        if i % 2:
            order.reverse()
        for name, source, times in order:
            t, _ = timed([samd, "import", "--db", os.path.join(data, name + ".db"), "--uls", source])
            times.append(t)
    update_s, table_s, full_s, command_s = [], [], [], []
    work = os.path.join(data, "update.db")

    def fresh_copy():
        for suffix in ("", ".table"):
            shutil.copyfile(os.path.join(data, "zip.db" + suffix), work + suffix)

    for i in range(runs * 2):
        fresh_copy()
        _, out = timed([load, "update", work, daily])
        fields = dict(f.split("=") for f in out.split())
        if fields["merged"] != "1":
            sys.exit("samd_update_bench: the answer table was not made from the old one")
        update_s.append(float(fields["update_s"]))
        table_s.append(float(fields["table_s"]))
        full_s.append(float(fields["full_s"]))
        fresh_copy()
        t, _ = timed([samd, "update", "--db", work, daily])
        command_s.append(t)
    f, z = statistics.median(folder_s), statistics.median(zip_s)
    print()
    print("samd on the FCC's files, %d licences, %d runs, %d cores" % (licences, runs, os.cpu_count()))
    print("  import from the folder:     %.2f s" % f)
    print("  import from l_amat.zip:     %.2f s (%+.1f %%; zip %.0f MB)"
          % (z, (z / f - 1) * 100, os.path.getsize(zipfile) / 1e6))
    print("  daily of 1,000 licences:    %.3f s the update's transaction" % statistics.median(update_s))
    print("                              %.3f s the answer table made from the old one after it"
          % statistics.median(table_s))
    print("                              (%.3f s to write it whole from the database)"
          % statistics.median(full_s))
    print("                              %.3f s the whole samd update command" % statistics.median(command_s))


if __name__ == "__main__":
    main()
