#!/usr/bin/env python3
"""Prepares the cases of bench/kestro_bench.sh from a freshly imported samd
database: picks the calls, gives them birth and first-licensed dates with
`samd edit` (so that every feature bit is on), and writes one working
directory per case, each with its KESTRO.CFG and White Pages files.

  bench/kestro_prepare.py SAMD DB CASES_DIR [BURST]

Every White Pages file written holds exactly 32,767 bytes (the largest file
Kestro reads), filler records first and the benchmark calls last. Writes
CASES_DIR/calls.sh (shell assignments of the chosen calls) and
CASES_DIR/burst/tails.txt (one command tail a line).
"""
import os
import sqlite3
import subprocess
import sys

WP_FILE_SIZE = 32767
GROUPS = [("0123456789", "0"), ("AB", "1"), ("CDE", "2"), ("FGH", "3"),
          ("IJK", "4"), ("LMN", "5"), ("OPQ", "6"), ("RST", "7"),
          ("UVW", "8"), ("XYZ", "9")]


def wp_file_name(call):
    pick = call[-2] if len(call) > 1 else call[0]
    for letters, digit in GROUPS:
        if pick in letters:
            return digit + call[-1] + ".WP"
    raise ValueError("no White Pages file for " + call)


def record(call, first, zipcode, city):
    return ("C~%s Q~%s.#ZZ.USA.NOAM O~240101 E~250101 N~%s Z~%s L~%s\r\n" %
            (call, call, first.capitalize() or "Op", zipcode[:5], city.title()))


def filler(n, pad=0):
    # QQ calls are never issued, so no benchmark call is a prefix of one.
    return ("C~QQ%04d Q~QQ0BBS.#QQ.USA.NOAM O~230101 E~240101 N~Filler "
            "Z~00000 L~Nowhere%s\r\n" % (n, "x" * pad))


def write_wp_file(path, targets):
    tail = "".join(targets)
    room = WP_FILE_SIZE - len(tail)
    size = len(filler(0))
    count = room // size
    pad = room - count * size
    if count == 0:
        raise ValueError("benchmark records do not fit " + path)
    text = filler(0, pad) + "".join(filler(i) for i in range(1, count)) + tail
    assert len(text) == WP_FILE_SIZE, (path, len(text))
    with open(path, "w", newline="") as f:
        f.write(text)


def write_case(directory, records):
    """records: list of (call, record text); grouped per White Pages file."""
    # The directories are named as Kestro builds the names (upper case),
    # so no run needs to look for a case variant.
    os.makedirs(os.path.join(directory, "WP"), exist_ok=True)
    os.makedirs(os.path.join(directory, "HELP"), exist_ok=True)
    with open(os.path.join(directory, "KESTRO.CFG"), "w", newline="") as f:
        f.write("HELP/\r\nWP/\r\nN\r\nBenchmark BBS\r\n")
    files = {}
    for call, text in records:
        files.setdefault(wp_file_name(call), []).append(text)
    for name, texts in files.items():
        write_wp_file(os.path.join(directory, "WP", name), texts)


def main():
    samd, db, cases = sys.argv[1], sys.argv[2], sys.argv[3]
    burst = int(sys.argv[4]) if len(sys.argv) > 4 else 64
    con = sqlite3.connect(db)
    # Individual licences with a name, a class that shows a birth date and
    # a ZIP code that the county table knows.
    people = con.execute(
        "SELECT l.call, l.first_name, l.zip, l.city, l.previous FROM licence l "
        "JOIN county c ON c.zip = substr(l.zip, 1, 5) "
        "WHERE l.first_name <> '' AND l.class IN ('T', 'G', 'E', 'A', 'N') "
        "AND length(l.call) BETWEEN 4 AND 6 ORDER BY l.call").fetchall()
    if len(people) < burst + 4:
        sys.exit("kestro_prepare: too few licences in " + db)
    with_previous = [p for p in people if p[4]]
    # A changed call: NEW names OLD as its previous call, and OLD is not
    # licensed itself.
    changed = con.execute(
        "SELECT l.call, l.first_name, l.zip, l.city, l.previous FROM licence l "
        "JOIN county c ON c.zip = substr(l.zip, 1, 5) "
        "WHERE l.previous <> '' AND l.first_name <> '' "
        "AND l.class IN ('T', 'G', 'E', 'A', 'N') "
        "AND NOT EXISTS (SELECT 1 FROM licence o WHERE o.call = l.previous) "
        "AND (SELECT count(*) FROM licence n WHERE n.previous = l.previous) = 1 "
        "ORDER BY l.call LIMIT 1").fetchone()
    con.close()
    if not with_previous or changed is None:
        sys.exit("kestro_prepare: no call with a previous call in " + db)

    full = with_previous[len(with_previous) // 2]
    user = people[len(people) // 3]
    taken = {full[0], user[0], changed[0], changed[4]}
    step = max(1, len(people) // (burst + 8))
    burst_calls = [p for p in people[::step] if p[0] not in taken][:burst]

    for i, p in enumerate([full, changed] + burst_calls):
        subprocess.run([samd, "edit", "--db", db, p[0],
                        "birth=%02d/%02d/19%02d" % (i % 12 + 1, i % 28 + 1, 40 + i % 50),
                        "licensed=%02d/%02d/19%02d" % ((i + 5) % 12 + 1, i % 27 + 1,
                                                       60 + i % 30)],
                       check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    rec = lambda p: (p[0], record(p[0], p[1], p[2], p[3]))
    write_case(os.path.join(cases, "hint"), [])
    write_case(os.path.join(cases, "full"), [rec(full)])
    old = (changed[4], "", "00000", "Oldtown")
    write_case(os.path.join(cases, "changed"),
               [(old[0], record(*old)), rec(changed)])
    write_case(os.path.join(cases, "burst"), [rec(p) for p in burst_calls])
    with open(os.path.join(cases, "burst", "tails.txt"), "w") as f:
        for i, p in enumerate(burst_calls):
            asker = burst_calls[(i + 1) % len(burst_calls)][0]
            f.write("@B%02d <%s> *%s\n" % (i + 1, asker, p[0]))
    with open(os.path.join(cases, "calls.sh"), "w") as f:
        f.write("user_call=%s\nfull_call=%s\nfull_previous=%s\n"
                "changed_old=%s\nchanged_new=%s\nburst_count=%d\n" %
                (user[0], full[0], full[4], changed[4], changed[0],
                 len(burst_calls)))


if __name__ == "__main__":
    main()
