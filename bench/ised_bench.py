#!/usr/bin/env python3
"""samd on Canada's list of amateur certificates (part of make bench).

Times `samd import --ised` of a synthetic list of 80,000 certificates in
ISED's layout (Latin-1 accents, CR LF, a club call in 30): into a new
database, and into a database of US licences (uls_generate.py, 1.5 million
by default) with its answer table, which the list's calls are merged into.
Then the in-process lookup of US calls on the answer table before and after
the Canadian import. Prints medians; the target is under 2 s a load (the
list read and stored; the answer table follows every writer alike). Then
the peak memory of an import of the largest list samd takes, 63 MiB of the
shortest rows.

  bench/ised_bench.py SAMD SAMD_LOAD DATADIR [US_LICENCES] [RUNS]
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROWS = 80000
HEADER = ("callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;"
          "qual_c;qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;"
          "club_postal_code")
FIRST = ["Hélène", "François", "Zoë", "André", "Jérôme", "Chloé", "Ève", "Noël", "Anne", "Luc",
         "Marie", "Pierre", "Owen", "Grace", "Amélie", "Benoît"]
LAST = ["Côté", "Bélanger", "Gagné", "Lévesque", "Ouellet", "Fréchette", "Smith", "Brown",
        "Tremblay", "Roy", "Gauthier", "Morin", "Lavoie", "Fortin", "Bouchard", "Pelletier"]
CITIES = [("Québec", "QC", "G"), ("Montréal", "QC", "H"), ("Ottawa", "ON", "K"),
          ("Toronto", "ON", "M"), ("Vancouver", "BC", "V"), ("Calgary", "AB", "T"),
          ("Halifax", "NS", "B"), ("St. John's", "NL", "A"), ("Whitehorse", "YT", "Y")]
PREFIXES = ["VA1", "VA2", "VA3", "VA4", "VA5", "VA6", "VA7", "VE1", "VE2", "VE3", "VE4", "VE5",
            "VE6", "VE7", "VE8", "VE9", "VO1", "VO2", "VY1", "VY2"]


def make_list(path, rows):
    rng = random.Random(20261225)
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    calls = set()
    while len(calls) < rows:
        calls.add(rng.choice(PREFIXES) + "".join(rng.choice(letters) for _ in range(3)))
    lines = [HEADER]
    for n, call in enumerate(sorted(calls, key=lambda c: rng.random())):
        city, prov, first_letter = rng.choice(CITIES)
        code = "%s%d%s%d%s%d" % (first_letter, rng.randrange(10), rng.choice(letters),
                                 rng.randrange(10), rng.choice(letters), rng.randrange(10))
        quals = ["A", rng.choice(["", "B"]), "", rng.choice(["", "", "D"]), rng.choice(["", "E"])]
        if n % 30 == 0:
            fields = [call, "", "", "", "", "", ""] + quals + [
                "Club radioamateur de %s" % city, "Inc.", "%d rue du Club" % rng.randrange(999),
                city, prov, code[:3] + " " + code[3:]]
        else:
            fields = [call, rng.choice(FIRST), rng.choice(LAST),
                      "%d %s Street" % (rng.randrange(9999), rng.choice(LAST)), city, prov,
                      code] + quals + [""] * 6
        lines.append(";".join(fields))
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("latin-1"))


def make_short_list(path, size):
    """A zip of the shortest rows, each of its own call, up to `size` bytes."""
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    rows, n = [], 0
    for prefix in ("VA", "VE", "VO", "VY", "CY", "CF", "CG", "CH", "CI", "CJ", "CK", "VB", "VC",
                   "VD", "VF", "VG", "XJ", "XK", "XL", "XM", "XN", "XO"):
        for digit in "0123456789":
            for a in letters:
                for b in letters:
                    for c in letters:
                        row = prefix + digit + a + b + c + ";" * 17 + "\r\n"
                        if n + len(row) > size:
                            break
                        rows.append(row)
                        n += len(row)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("amateur_delim.txt", "".join(rows))
    return n, len(rows)


def peak_memory(argv):
    """The peak resident size of a run, in MB."""
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.execv(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    if status != 0:
        sys.exit("ised_bench: %s failed" % " ".join(argv))
    return usage.ru_maxrss / 1024.0


def run(argv):
    start = time.monotonic()
    p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if p.returncode != 0:
        sys.exit("ised_bench: %s failed: %s" % (" ".join(argv), p.stderr.decode()))
    return elapsed, p.stdout.decode()


def field(out, name):
    return float(dict(f.split("=") for f in out.split())[name])


def main():
    samd, load, data = sys.argv[1], sys.argv[2], sys.argv[3]
    licences = int(sys.argv[4]) if len(sys.argv) > 4 else 1500000
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 3
    os.makedirs(data, exist_ok=True)
    uls = os.path.join(data, "uls-%d" % licences)
    if not os.path.exists(os.path.join(uls, "calls.txt")):
        print("ised_bench: generating %d US licences" % licences, flush=True)
        subprocess.check_call([sys.executable, os.path.join(ROOT, "bench/uls_generate.py"), uls,
                               str(licences)])
    listing = os.path.join(data, "amateur_delim.txt")
    if not os.path.exists(listing):
        make_list(listing, ROWS)
    us = os.path.join(data, "us.db")
    if not os.path.exists(us + ".table"):
        run([samd, "import", "--db", us, "--uls", uls])
    calls = os.path.join(uls, "calls.txt")
    work = os.path.join(data, "work.db")
    alone, beside, before, after, parts = [], [], [], [], []
    for _ in range(runs):
        for f in (work, work + ".table"):
            if os.path.exists(f):
                os.unlink(f)
        t, _ = run([samd, "import", "--db", work, "--ised", listing])
        alone.append(t)
        for suffix in ("", ".table"):
            shutil.copyfile(us + suffix, work + suffix)
        _, out = run([load, "lookup", work, calls, "300000"])
        before.append(field(out, "us_per_lookup"))
        t, _ = run([samd, "import", "--db", work, "--ised", listing])
        beside.append(t)
        _, out = run([load, "lookup", work, calls, "300000"])
        after.append(field(out, "us_per_lookup"))
        for suffix in ("", ".table"):
            shutil.copyfile(us + suffix, work + suffix)
        _, out = run([load, "ised", work, listing])
        parts.append((field(out, "import_s"), field(out, "table_s")))
    a, b = statistics.median(alone), statistics.median(beside)
    print()
    print("samd on Canada's list, %d rows, %d runs, %d cores" % (ROWS, runs, os.cpu_count()))
    print("  into a new database:          %.2f s" % a)
    print("  beside %d US licences: %.2f s: %.2f s the import's transaction, %.2f s the"
          " answer table made from the old one" % (licences, b,
                                                   statistics.median(p[0] for p in parts),
                                                   statistics.median(p[1] for p in parts)))
    print("  US lookup from the table:     %.2f us before, %.2f us after"
          % (statistics.median(before), statistics.median(after)))
    print("  target: under 2 s a load: %s" % ("met" if max(a, b) < 2 else "MISSED"))

    # A hostile list: the largest member samd takes, of the shortest rows.
    short = os.path.join(data, "short_rows.zip")
    size, rows = make_short_list(short, 63 << 20)
    for f in (work, work + ".table"):
        if os.path.exists(f):
            os.unlink(f)
    peak = peak_memory([samd, "import", "--db", work, "--ised", short])
    print("  a list of %d short rows, %.1f MB: peak %.0f MB RSS into a new database"
          " (target: about twice the list)" % (rows, size / 1e6, peak))


if __name__ == "__main__":
    main()
