#!/usr/bin/env python3
"""Writes synthetic FCC ULS amateur files (EN.dat, AM.dat, HD.dat) for samd
benchmarks, plus calls.txt, a sample of the active calls.

  bench/uls_generate.py OUTDIR [COUNT] [--seed N]

COUNT licences (default 1,500,000), sorted by unique system identifier as
the FCC publishes them. About 3 % are expired or cancelled, 1 % are club
stations and 5 % name a previous call. Every name and address is made up.
"""
import argparse
import os
import random

FIRST = ["ADA", "BERT", "CORA", "DELL", "EZRA", "FAYE", "GUS", "HAZEL", "IVO",
         "JUNE", "KURT", "LENA", "MILO", "NELL", "OTIS", "PIA", "QUINN",
         "ROSA", "SETH", "TESS", "URI", "VERA", "WADE", "XENA", "YVES", "ZOE"]
LAST = ["EXAMPLE", "SAMPLE", "PLACEHOLDER", "MOCKINGBIRD", "STANDIN",
        "TESTPERSON", "DUMMY", "FICTION", "NOTREAL", "PRETEND", "INVENTED",
        "MADEUP", "SYNTHETIC", "IMAGINARY", "SURROGATE", "PROXY"]
STREETS = ["SAMPLE ST", "TEST AVE", "MOCK RD", "DEMO LN", "EXAMPLE BLVD",
           "PRETEND WAY", "FICTION CT", "DUMMY DR"]
CITIES = ["TESTVILLE", "SAMPLETOWN", "MOCKTON", "FORT NOWHERE",
          "PLACEHOLDER CITY", "EXAMPLE BAY", "NOTREAL FALLS"]
STATES = ["ZA", "ZB", "ZC", "ZD", "ZE", "ZF", "ZG", "ZH"]
CLASSES = "TTTTGGGEEAN"
PREFIXES = ([p for p in "KNW"] + ["A" + c for c in "ABCDEFGHIJKL"] +
            ["K" + c for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"] +
            ["N" + c for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"] +
            ["W" + c for c in "ABCDEFGHIJKLMNOPQRSTUVWXYZ"])
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def call_for(n):
    """A distinct call for each n below 93 * 10 * 17576."""
    suffix = n % 17576
    n //= 17576
    digit = n % 10
    prefix = PREFIXES[n // 10]
    s = LETTERS[suffix // 676] + LETTERS[suffix // 26 % 26] + LETTERS[suffix % 26]
    if len(prefix) == 1:  # 1x3 calls
        return prefix + str(digit) + s
    return prefix + str(digit) + s  # 2x3 calls, six characters


def date(rng, first_year, last_year):
    return "%02d/%02d/%04d" % (rng.randint(1, 12), rng.randint(1, 28),
                               rng.randint(first_year, last_year))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("count", nargs="?", type=int, default=1_500_000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.outdir, exist_ok=True)
    space = len(PREFIXES) * 10 * 17576
    stride = 7_368_787  # coprime with the call space: calls spread out
    en = open(os.path.join(args.outdir, "EN.dat"), "w", newline="")
    am = open(os.path.join(args.outdir, "AM.dat"), "w", newline="")
    hd = open(os.path.join(args.outdir, "HD.dat"), "w", newline="")
    active = []
    usi = 1_000_000
    for i in range(args.count):
        usi += rng.randint(1, 3)
        call = call_for(i * stride % space)
        status = "A" if rng.random() >= 0.03 else rng.choice("EC")
        club = rng.random() < 0.01
        if club:
            applicant, entity = "B", LAST[i % len(LAST)] + " RADIO CLUB"
            first = mi = last = ""
            cls = ""
        else:
            applicant = "I"
            first = FIRST[rng.randrange(len(FIRST))]
            last = LAST[rng.randrange(len(LAST))]
            mi = LETTERS[rng.randrange(26)] if rng.random() < 0.5 else ""
            entity = last + ", " + first + (" " + mi if mi else "")
            cls = CLASSES[rng.randrange(len(CLASSES))]
        street = "%d %s" % (rng.randint(1, 9999), STREETS[rng.randrange(len(STREETS))])
        zipcode = "%05d%04d" % (rng.randint(1, 99999), rng.randint(0, 9999))
        previous = ""
        if rng.random() < 0.05:
            previous = call_for((i * stride + space // 2) % space)
        en.write("EN|%d|||%s|L|L%08d|%s|%s|%s|%s|||||%s|%s|%s|%s||||%010d|%s||||||\r\n" % (
            usi, call, usi, entity, first, mi, last, street,
            CITIES[rng.randrange(len(CITIES))], STATES[rng.randrange(len(STATES))],
            zipcode, usi, applicant))
        am.write("AM|%d|||%s|%s||||||||||%s||\r\n" % (usi, call, cls, previous))
        grant = date(rng, 2014, 2024)
        expires = grant[:6] + str(int(grant[6:]) + 10)
        hd.write("HD|%d|||%s|%s|HA|%s|%s%s\r\n" % (usi, call, status, grant,
                                                   expires, "|" * 42))
        if status == "A":
            active.append(call)
    for f in (en, am, hd):
        f.close()
    sample = rng.sample(active, min(20000, len(active)))
    with open(os.path.join(args.outdir, "calls.txt"), "w") as f:
        f.write("\n".join(sample) + "\n")


if __name__ == "__main__":
    main()
