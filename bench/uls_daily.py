#!/usr/bin/env python3
"""Makes the zips of the samd update benchmark from the files of
uls_generate.py: the weekly l_amat.zip of them, and a daily l_am_mon.zip of
COUNT licences changed (every n-th, its city and street changed), each with
a counts member as the FCC writes it.

  bench/uls_daily.py ULSDIR OUTDIR [COUNT]
"""
import os
import sys
import zipfile

WEEKLY_DATE = "Sun Jan 11 12:01:02 EST 2026"
DAILY_DATE = "Mon Jan 12 08:00:10 EST 2026"


def counts(date, folder, files):
    lines = ["File Creation Date: %s" % date]
    total = 0
    for name, n in files:
        lines.append("%8d /home/pubacc/scripts/%s/%s" % (n, folder, name))
        total += n
    lines.append("%8d total" % total)
    return "\r\n".join(lines) + "\r\n"


def main():
    uls, out = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    os.makedirs(out, exist_ok=True)
    names = ["HD.dat", "EN.dat", "AM.dat"]
    lines = {}
    for name in names:
        with open(os.path.join(uls, name), "rb") as f:
            lines[name] = f.read().split(b"\r\n")[:-1]
    total = len(lines["HD.dat"])
    step = max(total // count, 1)
    picked = set(range(0, total, step)[:count])
    daily = {}
    for name in names:
        rows = []
        for i in sorted(picked):
            fields = lines[name][i].split(b"|")
            if name == "EN.dat":
                fields[15] = b"1 CHANGED ROAD"
                fields[16] = b"NEWTOWN"
            rows.append(b"|".join(fields))
        daily[name] = b"\r\n".join(rows) + b"\r\n"
    with zipfile.ZipFile(os.path.join(out, "l_amat.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.write(os.path.join(uls, name), name)
        z.writestr("counts", counts(WEEKLY_DATE, "licweekzipdata",
                                    [(n, len(lines[n])) for n in names]))
    with zipfile.ZipFile(os.path.join(out, "l_am_mon.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name in names:
            z.writestr(name, daily[name])
        z.writestr("counts", counts(DAILY_DATE, "licdayzipdata",
                                    [(n, len(picked)) for n in names]))
    # The folder import reads the same weekly, unpacked, counts and all.
    with open(os.path.join(uls, "counts"), "w", newline="") as f:
        f.write(counts(WEEKLY_DATE, "licweekzipdata", [(n, len(lines[n])) for n in names]))


if __name__ == "__main__":
    main()
