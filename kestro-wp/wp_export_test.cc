/*
 * These tests follow a user's White Pages record from the host's bytes to the files Kestro looks
 * it up in. The first ones feed built or stored host data to the readers and check the records,
 * the skip counts and the error lines. The next ones check how a record becomes a line, how lines
 * become a plan, and how a plan changes a temporary directory under its lock. The last ones run
 * the built program, both `export` and `watch`, judging it by exit status, messages and files.
 * Only the cases without inotify run the watch on a thread, because they swap the calls behind
 * `Platform()` within the test process.
 */
#include "kestro-wp/wp_export.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestro/state.h"
#include "kestro/whitepages/whitepages.h"
#include "platform/platform.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace kestro::wpexport {
namespace {

using testing::ListDirectory;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Testdata(const std::string& name) {
  return testing::SourceDir() + "/kestro-wp/testdata/" + name;
}

// Overwrites bytes in place, so the record keeps its length as long as the text ends inside it; a
// text running past the end would make the string longer. No NUL is written, so the end of a field
// comes from the zero fill already there.
void Put(std::string* record, std::size_t at, const std::string& text) {
  record->replace(at, text.size(), text);
}

// Writes the low byte first: 1700000000 is 0x6553F100, so a size of 4 stores 00 F1 53 65. Bits
// above `size` bytes are dropped, which is how one 64-bit argument serves both widths of time
// field.
void PutLittle(std::string* record, std::size_t at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) (*record)[at + i] = static_cast<char>(value >> (8 * i));
}

// One wp.sys record; `wide` for 64-bit times (202 bytes), else 194.
std::string FbbRecord(bool wide, const std::string& call, const std::string& home,
                      std::uint64_t modified, std::uint64_t seen) {
  // Two times of 8 bytes instead of 4 make up the whole difference between 202 and 194 bytes.
  const std::size_t t = wide ? 8 : 4;
  // The zero fill ends every text shorter than its field and leaves an empty call as a leading
  // NUL, which is what the reader counts as deleted.
  std::string r(wide ? 202 : 194, '\0');
  Put(&r, 0, call);
  Put(&r, 7, "Bob");
  r[21] = 'U';
  PutLittle(&r, 24, modified, t);
  PutLittle(&r, 24 + t, seen, t);
  // The fields after the times move with their width: this is offset 40 in a wide record and 32 in
  // a narrow one. The last field starts 131 bytes further on, which leaves 31 bytes in either
  // layout.
  const std::size_t home1 = 24 + 2 * t;
  Put(&r, home1, home);
  // The second fields get values unlike the first ones, so a reader that took the wrong offset
  // would show up in the checks.
  Put(&r, home1 + 41, "Q9NEW");  // second fields are not in force
  Put(&r, home1 + 82, "12345");
  Put(&r, home1 + 91, "99999");
  Put(&r, home1 + 100, "Townsville");
  Put(&r, home1 + 131, "Elsewhere");
  return r;
}

TEST(ReadFbbWp, RecordFbbItselfWrote) {
  // Written by xfbbd 7.0.11 for a user who set name, home BBS, ZIP and QTH;
  // the home BBS field keeps stale bytes after its NUL.
  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  ASSERT_TRUE(ReadFbbWp(ReadFile(Testdata("fbb-wp.sys")), &records, &skipped, &error)) << error;
  // An assertion rather than an expectation, since the lines below index the vector and must not
  // run when it is empty.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].call, "Q1USR");
  EXPECT_EQ(records[0].name, "Ann");
  EXPECT_EQ(records[0].homeBbs, "Q1BBS");
  EXPECT_EQ(records[0].zip, "99901");
  EXPECT_EQ(records[0].qth, "Sampleville QX");
  EXPECT_EQ(records[0].modified, 1798068190);
  EXPECT_EQ(records[0].seen, 1798068426);
  // O~ is the day of `modified`, 23 December 2026. E~ counts 90 days from `seen` on the same day:
  // 8 to the end of December, 31, 28 and then 23 into March, which gives 270323.
  EXPECT_EQ(RecordLine(records[0], 90),
            "C~Q1USR Q~Q1BBS O~261223 E~270323 N~Ann Z~99901 L~Sampleville QX\r\n");
}

// Three records make 606 bytes wide or 582 narrow. Each is a multiple of one record size only, so
// the size settles the layout.
TEST(ReadFbbWp, BothLayoutsAndDeletedRecords) {
  for (const bool wide : {true, false}) {
    const std::string bytes = FbbRecord(wide, "Q1ABC", "Q1BBS", 1700000000, 1700086400) +
                              FbbRecord(wide, "", "Q1BBS", 1, 1) +
                              FbbRecord(wide, "Q2XYZ", "", 5, 6);
    std::vector<HostRecord> records;
    Skipped skipped;
    std::string error;
    ASSERT_TRUE(ReadFbbWp(bytes, &records, &skipped, &error)) << error;
    // The record with an empty call is left out and counted, while Q2XYZ stays although it has no
    // home BBS. Leaving out users without one is the work of PlanExport, not of the reader.
    ASSERT_EQ(records.size(), 2u) << wide;
    EXPECT_EQ(skipped.deleted, 1);
    EXPECT_EQ(records[0].call, "Q1ABC");
    EXPECT_EQ(records[0].name, "Bob");
    EXPECT_EQ(records[0].homeBbs, "Q1BBS");
    EXPECT_EQ(records[0].zip, "12345");
    EXPECT_EQ(records[0].qth, "Townsville");
    EXPECT_EQ(records[0].modified, 1700000000);
    EXPECT_EQ(records[0].seen, 1700086400);
    // Five seconds after the start of 1970 is still a plausible time; only zero, negative values
    // and times past `kLatestTime` are not.
    EXPECT_EQ(records[1].modified, 5);
  }
}

// 97 * 202 and 101 * 194 are both 19,594, so here the size alone cannot decide and the reader has
// to find the layout from the contents.
TEST(ReadFbbWp, SizeThatFitsBothLayouts) {
  // 19,594 bytes: 97 records of 202 bytes or 101 of 194.
  for (const bool wide : {true, false}) {
    std::string bytes;
    const int count = wide ? 97 : 101;
    // Ten calls repeat throughout the file and the count expected below includes the repeats,
    // since a reader hands them all on and PlanExport picks the newest.
    for (int i = 0; i < count; ++i)
      bytes +=
          FbbRecord(wide, "Q" + std::to_string(i % 10) + "AB", "Q1BBS", 1700000000 + i, 1700000000);
    ASSERT_EQ(bytes.size(), 19594u);
    std::vector<HostRecord> records;
    Skipped skipped;
    std::string error;
    ASSERT_TRUE(ReadFbbWp(bytes, &records, &skipped, &error));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(count)) << wide;
    // Each record has its own change time, one second after the one before. The right value in the
    // last record shows that the reader was still in step at the end of the file.
    EXPECT_EQ(records.back().modified, 1700000000 + count - 1);
  }
}

TEST(ReadFbbWp, RefusesTruncatedFiles) {
  // The cuts fall inside the first record, one byte short of its end and one byte past it. None of
  // these sizes is a multiple of 202 or 194.
  for (const std::size_t cut : {1u, 100u, 201u, 203u}) {
    std::vector<HostRecord> records;
    Skipped skipped;
    std::string error;
    const std::string bytes =
        (FbbRecord(true, "Q1ABC", "Q1BBS", 1, 1) + FbbRecord(true, "Q1ABD", "Q1BBS", 1, 1))
            .substr(0, cut);
    EXPECT_FALSE(ReadFbbWp(bytes, &records, &skipped, &error)) << cut;
    EXPECT_EQ(error, "size " + std::to_string(cut) + " is not a multiple of 202 or 194 bytes");
  }
  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  // Zero is a multiple of both sizes, so an empty file reads as no records and no error. What
  // keeps it from emptying the White Pages is the check in WriteExport.
  EXPECT_TRUE(ReadFbbWp("", &records, &skipped, &error));
  EXPECT_TRUE(records.empty());
}

TEST(ReadLinBpqWp, HandWrittenFile) {
  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  ASSERT_TRUE(ReadLinBpqWp(ReadFile(Testdata("WP.cfg")), &records, &skipped, &error)) << error;
  ASSERT_EQ(records.size(), 4u);
  // R0, LinBPQ's control record, is no user and no deleted one.
  EXPECT_EQ(skipped.deleted, 0);
  EXPECT_EQ(skipped.badTime, 0);
  // E~ from the last sighting (ls) where there is one, else the last change.
  EXPECT_EQ(RecordLine(records[0], 90),
            "C~Q1ABC Q~Q1BBS.#QX.QQ.NOAM O~261223 E~270328 N~Ann Z~99901 L~Sampleville QX\r\n");
  // With 30 kill days, 14 November 2023 gives an E~ of 14 December. The other lines use 90, so the
  // argument is seen to matter.
  EXPECT_EQ(RecordLine(records[1], 30),
            "C~Q2BBC Q~Q1BBS O~231114 E~231214 N~Bert Z~99902 L~Testford QX\r\n");
  // As with FBB's file, a user without a home BBS is still handed on, with an empty string for it.
  EXPECT_EQ(records[2].homeBbs, "");
  // A plain integer time and a name of two words.
  EXPECT_EQ(RecordLine(records[3], 90),
            "C~Q4SMALL Q~Q1BBS O~700102 E~700402 N~Mary_Ann L~Old-Town\r\n");
}

TEST(ReadLinBpqWp, RefusedFiles) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The error names the line where reading stopped, counted from 1. In the NUL case the bytes
  // after the NUL form a whole record, so taking only the part before it would lose R2 without a
  // word. The directive is indented, so leading blanks must not hide it.
  const Case cases[] = {
      {"R1 :\n{\n  c = \"Q1ABC\";\n  n = ;\n};\n", "line 4: syntax error"},
      // Cut where LinBPQ was writing it.
      {"R1 :\n{\n  c = \"Q1ABC\";\n  n = \"An", "line 4: syntax error"},
      {std::string("R1 : { c = \"Q1ABC\"; };") + '\0' + "R2 : { c = \"Q2ABC\"; };\n",
       "holds a NUL byte"},
      {"R1 : { c = \"Q1ABC\"; };\n  @include \"/dev/zero\"\n",
       "line 2: a directive, which is not read"},
  };
  for (const Case& c : cases) {
    std::vector<HostRecord> records;
    Skipped skipped;
    std::string error;
    EXPECT_FALSE(ReadLinBpqWp(c.text, &records, &skipped, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(ReadHostTimes, ImplausibleTimesAreMissingAndCounted) {
  // A time past 2099 or below 1970 is none; 0 is a time never set.
  constexpr std::uint64_t kHuge = 0x7FFFFFFFFFFFFFFF;
  // The four records cover a bad last sighting, two bad times, two unset times and a bad change
  // time. All bits set reads as -1 once the time is signed.
  const std::string bytes = FbbRecord(true, "Q1ABC", "Q1BBS", 1798068190, kHuge) +
                            FbbRecord(true, "Q1ABD", "Q1BBS", kHuge, kHuge) +
                            FbbRecord(true, "Q1ABE", "Q1BBS", 0, 0) +
                            FbbRecord(true, "Q1ABF", "Q1BBS", ~std::uint64_t{0}, 1798068190);
  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  ASSERT_TRUE(ReadFbbWp(bytes, &records, &skipped, &error)) << error;
  ASSERT_EQ(records.size(), 4u);
  // The count is of records, not of times: Q1ABD has two bad times and adds one, and Q1ABE with
  // its zeros adds none.
  EXPECT_EQ(skipped.badTime, 3);
  // The sighting was dropped, so E~ is worked out from the change time instead: 23 December 2026
  // plus 90 days.
  EXPECT_EQ(RecordLine(records[0], 90),
            "C~Q1ABC Q~Q1BBS O~261223 E~270323 N~Bob Z~12345 L~Townsville\r\n");
  // Without any time there is nothing to add the days to, so even 36,500 kill days yield neither
  // O~ nor E~.
  EXPECT_EQ(RecordLine(records[1], 36500), "C~Q1ABD Q~Q1BBS N~Bob Z~12345 L~Townsville\r\n");
  EXPECT_EQ(RecordLine(records[2], 90), "C~Q1ABE Q~Q1BBS N~Bob Z~12345 L~Townsville\r\n");
  // The reverse of the first record: the sighting alone gives E~, and O~ is left out because the
  // change time does not fall back on the sighting.
  EXPECT_EQ(RecordLine(records[3], 90), "C~Q1ABF Q~Q1BBS E~270323 N~Bob Z~12345 L~Townsville\r\n");

  // 4102444800 is one second past `kLatestTime`, so R2 tests the upper limit from just outside. R1
  // pairs the largest 64-bit value with a negative one and, as in FBB's file, counts once.
  const std::string cfg =
      "R1 : { c = \"Q1ABC\"; h = \"Q1BBS\"; m = 9223372036854775807L; ls = -5L; };\n"
      "R2 : { c = \"Q1ABD\"; h = \"Q1BBS\"; m = 1798068190L; ls = 4102444800L; };\n";
  std::vector<HostRecord> linbpq;
  Skipped linbpqSkipped;
  ASSERT_TRUE(ReadLinBpqWp(cfg, &linbpq, &linbpqSkipped, &error)) << error;
  ASSERT_EQ(linbpq.size(), 2u);
  EXPECT_EQ(linbpqSkipped.badTime, 2);
  EXPECT_EQ(RecordLine(linbpq[0], 36500), "C~Q1ABC Q~Q1BBS\r\n");
  EXPECT_EQ(RecordLine(linbpq[1], 90), "C~Q1ABD Q~Q1BBS O~261223 E~270323\r\n");
}

TEST(RecordLine, ValuesCannotBreakTheirFields) {
  struct Case {
    HostRecord record;
    const char* line;
  };
  // Blanks at the ends are dropped and inner ones become "_", except in L~, which keeps them. So
  // "X E~991231" comes out as "X_E-991231" and cannot pass for an expiry date. A value with
  // nothing left after this, such as two control bytes or three blanks, loses its whole field.
  const Case cases[] = {
      {{"Q1ABC", "Jean Paul", "Q1BBS", "123 45", "Rue du Port", 1, 1},
       "C~Q1ABC Q~Q1BBS O~700101 E~700401 N~Jean_Paul Z~123_45 L~Rue du Port\r\n"},
      {{"Q1ABC", "A~B", "X E~991231", " 1\r\n2 ", "C~Q9FAKE Q~EVIL", 1, 1},
       "C~Q1ABC Q~X_E-991231 O~700101 E~700401 N~A-B Z~12 L~C-Q9FAKE Q-EVIL\r\n"},
      {{"Q1ABC", "", "Q1BBS", "", "", 1798068190, 1798068190},
       "C~Q1ABC Q~Q1BBS O~261223 E~270323\r\n"},
      // The latest time and the most kill days.
      {{"Q1ABC", "", "Q1BBS", "", "", kLatestTime, kLatestTime},
       "C~Q1ABC Q~Q1BBS O~991231 E~991207\r\n"},
      {{"Q1ABC", "\x1a\x7f", "Q1BBS", "", "   ", {}, {}}, "C~Q1ABC Q~Q1BBS\r\n"},
  };
  for (const Case& c : cases) {
    // Only the record at `kLatestTime` gets 36,500 days, which lead from 31 December 2099 to 7
    // December 2199, printed as 991207. A record without a change time compares unequal to it and
    // gets 90.
    EXPECT_EQ(RecordLine(c.record, c.record.modified == kLatestTime ? 36500 : 90), c.line);
  }
}

// One value serves as both the change and the sighting, so O~ is its day and E~ that day plus the
// kill days.
HostRecord Rec(const std::string& call, std::int64_t modified, const std::string& home = "Q1BBS") {
  return {call, "Ann", home, "99901", "Sampleville", modified, modified};
}

TEST(PlanExport, NamesSkipsAndRepeats) {
  Skipped skipped;
  // The ten records end up as four kept, three that are no call, one without a home BBS and two
  // repeats. The home of Q9NOH is a single blank, which counts as none.
  const ExportPlan plan = PlanExport(
      {Rec("Q1ABC", 1), Rec("q1xbc", 2), Rec("Q2BBC", 3), Rec("Q1AB/", 4), Rec("Q1/P", 5),
       Rec("Q1 AB", 6), Rec("Q9NOH", 7, " "), Rec("Q1ABC", 9), Rec("Q1ABC", 8), Rec("Q5Z", 1)},
      {}, &skipped);
  std::vector<std::string> names;
  for (const WpFile& f : plan.files) names.push_back(f.name);
  // Q1ABC, Q1XBC and Q2BBC end in the same two characters and share one file. The files come in
  // name order, although Q5Z was the last record given.
  EXPECT_EQ(names, (std::vector<std::string>{"0Z.WP", "1C.WP"}));
  EXPECT_EQ(plan.files[0].bytes, "C~Q5Z Q~Q1BBS O~700101 E~700401 N~Ann Z~99901 L~Sampleville\r\n");
  // The newest of the three Q1ABC records, and the call upper-cased.
  EXPECT_EQ(plan.files[1].bytes,
            "C~Q1ABC Q~Q1BBS O~700101 E~700401 N~Ann Z~99901 L~Sampleville\r\n"
            "C~Q1XBC Q~Q1BBS O~700101 E~700401 N~Ann Z~99901 L~Sampleville\r\n"
            "C~Q2BBC Q~Q1BBS O~700101 E~700401 N~Ann Z~99901 L~Sampleville\r\n");
  EXPECT_EQ(plan.records, 4);
  EXPECT_EQ(skipped.notACall, 3);  // "/" as either of the last two, a blank
  EXPECT_EQ(skipped.noHomeBbs, 1);
  EXPECT_EQ(skipped.repeated, 2);
  EXPECT_TRUE(plan.dropped.empty());

  Skipped again;
  ExportOptions single;
  single.single = true;
  // With `single` the last character alone chooses the file, and the digit in the name is 0 for
  // both files.
  const ExportPlan one =
      PlanExport({Rec("Q1ABC", 1), Rec("Q1XBC", 2), Rec("Q5Z", 3)}, single, &again);
  ASSERT_EQ(one.files.size(), 2u);
  EXPECT_EQ(one.files[0].name, "0C.WP");
  // The second record must begin right after the first line's CR LF, which shows that both are in
  // this file, in call order and with nothing between them.
  EXPECT_EQ(one.files[0].bytes.find("C~Q1XBC"), one.files[0].bytes.find("\r\n") + 2);
  EXPECT_EQ(one.files[1].name, "0Z.WP");
}

TEST(PlanExport, FullFileKeepsTheNewestRecords) {
  // 600 calls of the one group 1C: about 38,000 bytes of lines.
  std::vector<HostRecord> records;
  for (int i = 0; i < 600; ++i) {
    char call[16];
    (void)std::snprintf(call, sizeof call, "Q%03dBC", i);
    // 7919 and 600 share no factor, so the 600 calls get 600 different times from 1000 to 1599, in
    // an order unrelated to the calls: Q001BC gets 1119. A plan that dropped by position instead
    // of age would fail.
    records.push_back(Rec(call, 1000 + (i * 7919) % 600));
  }
  Skipped skipped;
  const ExportPlan plan = PlanExport(records, {}, &skipped);
  ASSERT_EQ(plan.files.size(), 1u);
  const std::string& bytes = plan.files[0].bytes;
  EXPECT_LE(bytes.size(), kMaxWpFileSize);
  const std::size_t line = RecordLine(records[0], 90).size();
  // All lines have the same length, because the calls have six characters and the times fall on
  // one day. At 64 bytes each, 511 lines make 32,704 bytes and one more would make 32,768, just
  // past the limit. This check and the one before it therefore allow 511 records and no other
  // number.
  EXPECT_GT(bytes.size() + line, kMaxWpFileSize);
  ASSERT_FALSE(plan.dropped.empty());
  EXPECT_EQ(plan.records + static_cast<int>(plan.dropped.size()), 600);
  // Every dropped record is older than every kept one, oldest named first.
  std::int64_t newestDropped = 0;
  std::int64_t previous = 0;
  for (const std::string& call : plan.dropped) {
    // The call's three digits are the loop index, so the record's time can be worked out again
    // from its name.
    const int i = std::stoi(call.substr(1, 3));
    const std::int64_t modified = 1000 + (i * 7919) % 600;
    EXPECT_GE(modified, previous);
    previous = modified;
    newestDropped = std::max(newestDropped, modified);
    EXPECT_EQ(bytes.find("C~" + call), std::string::npos);
  }
  // The other half of the proof: whatever is newer than the newest dropped record must still be in
  // the file. With no two times equal, the dropped ones are exactly the oldest.
  for (const HostRecord& r : records) {
    if (r.modified > newestDropped) {
      EXPECT_NE(bytes.find("C~" + r.call), std::string::npos) << r.call;
    }
  }
}

TEST(WriteExport, KestroFindsEveryRecordAndStaleFilesGo) {
  TempDir dir;
  // The two White Pages files hold one record each, one under a lower-case name. The other two
  // names do not fit the pattern of digit, one byte and ".WP", so they must survive.
  WriteFile(dir.File("1c.wp"), "C~Q1OLD Q~X\r\n");
  WriteFile(dir.File("5L.WP"), "C~Q1BBL Q~X\r\n");
  WriteFile(dir.File("README"), "keep");
  WriteFile(dir.File("12.WPX"), "keep");
  Skipped skipped;
  const std::vector<HostRecord> records = {Rec("Q1ABC", 1),
                                           Rec("Q2BBC", 2),
                                           Rec("N0CALL", 3),
                                           {"Q7TK", "Tom", "Q1BBS", "", "Two Words", 4, 4}};
  const ExportPlan plan = PlanExport(records, {}, &skipped);
  std::string error;
  WriteReport report;
  ASSERT_TRUE(WriteExport(dir.path, plan, false, &report, &error)) << error;
  EXPECT_EQ(ListDirectory(dir.path),
            (std::vector<std::string>{"12.WPX", "1C.WP", "5L.WP", "7K.WP", "README"}));
  EXPECT_EQ(report.before, 2);
  EXPECT_EQ(report.written, 3);
  // The removed file is 1c.wp, whose name differs from the plan's 1C.WP by case. 5L.WP is in the
  // plan, so it counts as written.
  EXPECT_EQ(report.removed, 1);
  // The same plan again writes nothing.
  ASSERT_TRUE(WriteExport(dir.path, plan, false, &report, &error)) << error;
  EXPECT_EQ(report.before, 4);
  EXPECT_EQ(report.written, 0);
  EXPECT_EQ(report.removed, 0);
  Settings settings;
  // Kestro's own lookup now reads the files, so names, grouping and line format are checked
  // against their real user. The plan was made without `single`, hence a mode other than "S".
  settings.WpPath = dir.path + "/";
  settings.WpFileMode = "N";
  for (const HostRecord& r : records) {
    WpRecord found;
    ASSERT_EQ(FindWpRecord(settings, r.call, &found), WpLookupOutcome::kFound) << r.call;
    EXPECT_EQ(found.call, r.call);
    EXPECT_EQ(found.homeBbs, "Q1BBS");
    EXPECT_EQ(found.name, r.name);
    EXPECT_EQ(found.zipcode, r.zip);
    // "Two Words" must come back with its blank, which is why RecordLine leaves the blanks of L~
    // alone.
    EXPECT_EQ(found.location, r.qth);
    EXPECT_EQ(found.updated, "700101");
    EXPECT_EQ(found.expires, "700401");
  }
  WpRecord gone;
  // Q1BBL stood in the old 5L.WP. It must be gone, since a file is replaced whole and not added
  // to.
  EXPECT_EQ(FindWpRecord(settings, "Q1BBL", &gone), WpLookupOutcome::kNotFound);
  EXPECT_EQ(FindWpRecord(settings, "Q1OLD", &gone), WpLookupOutcome::kNotFound);
}

// The digit runs fastest and the last letter steps every ten calls: 0 is Q0AA, 13 is Q3AB. Calls
// are distinct and end in a letter up to index 259. Ten or fewer from index 0 share one file, and
// each is a second newer than the one before.
std::vector<HostRecord> Calls(int count, int first = 0) {
  std::vector<HostRecord> records;
  for (int i = first; i < first + count; ++i) {
    char call[16];
    (void)std::snprintf(call, sizeof call, "Q%dA%c", i % 10, 'A' + i / 10);
    records.push_back(Rec(call, 1700000000 + i));
  }
  return records;
}

// The directory's files and their bytes.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : ListDirectory(dir))
    files.emplace_back(name, ReadFile(dir + "/" + name));
  return files;
}

TEST(WriteExport, AnEmptyOrShrunkenPlanKeepsTheWhitePages) {
  TempDir dir;
  Skipped skipped;
  WriteReport report;
  std::string error;
  // Nothing to keep: an empty plan is no loss.
  ASSERT_TRUE(WriteExport(dir.path, PlanExport({}, {}, &skipped), false, &report, &error)) << error;
  ASSERT_TRUE(WriteExport(dir.path, PlanExport(Calls(10), {}, &skipped), false, &report, &error));
  // The state a refused write has to leave untouched, names and bytes alike.
  const auto ten = Snapshot(dir.path);
  struct Case {
    int count;
    bool force;
    bool written;
  };
  const Case cases[] = {
      {0, false, false},
      {0, true, false},  // never emptied
      {4, false, false},
      {4, true, true},  // under half: only with --force
  };
  for (const Case& c : cases) {
    // Every case starts again from ten records, because an earlier case may have written a smaller
    // plan.
    ASSERT_TRUE(WriteExport(dir.path, PlanExport(Calls(10), {}, &skipped), false, &report, &error));
    const bool ok =
        WriteExport(dir.path, PlanExport(Calls(c.count), {}, &skipped), c.force, &report, &error);
    EXPECT_EQ(ok, c.written) << c.count << c.force;
    // The records already there are counted even when the write is then refused.
    EXPECT_EQ(report.before, 10);
    if (!c.written) {
      EXPECT_EQ(Snapshot(dir.path), ten);
    }
  }
  // The text comes from the refused plan of four. The forced write after it succeeded and left the
  // string as it was.
  EXPECT_EQ(error.substr(0, 40), "the export would hold 4 records, under h");
  // The last case left four records in the directory, and `force` still does not let a plan
  // without records replace them.
  ASSERT_FALSE(WriteExport(dir.path, PlanExport({}, {}, &skipped), true, &report, &error));
  EXPECT_EQ(error, "the host's White Pages hold no record; the 4 in " + dir.path +
                       " are kept (an empty or damaged host file?)");
  // Half is enough.
  ASSERT_TRUE(WriteExport(dir.path, PlanExport(Calls(10), {}, &skipped), false, &report, &error));
  // Five of ten is not fewer than half, so this passes without `force`, right at the limit.
  EXPECT_TRUE(WriteExport(dir.path, PlanExport(Calls(5), {}, &skipped), false, &report, &error));
}

TEST(WriteExport, TemporaryFilesOfAKilledExportGo) {
  TempDir dir;
  // The first two names have the form of a temporary file: a dot, a White Pages name in any case,
  // a dot and six characters. The others each miss one part of it: a character, the White Pages
  // name twice, the leading dot. They may belong to someone else and must stay.
  for (const char* name : {".1C.WP.a1B2c3", ".7r.wp.XXXXXX", ".1C.WP.a1B2c", ".README.abcdef",
                           ".1C.WPX.abcdef", "1C.WP.abcdef"})
    WriteFile(dir.File(name), "C~Q1ABC Q~");
  Skipped skipped;
  WriteReport report;
  std::string error;
  ASSERT_TRUE(WriteExport(dir.path, PlanExport(Calls(3), {}, &skipped), false, &report, &error));
  EXPECT_EQ(report.leftovers, 2);
  EXPECT_EQ(ListDirectory(dir.path),
            (std::vector<std::string>{".1C.WP.a1B2c", ".1C.WPX.abcdef", ".README.abcdef", "1A.WP",
                                      "1C.WP.abcdef"}));
}

TEST(LockDirectory, OneExportAtATime) {
  TempDir dir;
  TempDir host;
  DirectoryLock held;
  ASSERT_EQ(LockDirectory(dir.path, 0, &held), 0);
  DirectoryLock second;
  // An flock belongs to the open file and not to the process, so a second opening of the directory
  // conflicts even within this test.
  EXPECT_EQ(LockDirectory(dir.path, 50, &second), EWOULDBLOCK);
  EXPECT_EQ(LockDirectory(dir.File("none"), 0, &second), ENOENT);

  WriteFile(host.File("wp.sys"), ReadFile(Testdata("fbb-wp.sys")));
  ExportRequest request;
  request.fbb = host.File("wp.sys");
  request.out = dir.path;
  ExportResult result;
  std::string error;
  // `lockWaitMs` is 0 in this request, so the export gives up at once. `busy` is what lets the
  // watch tell this from a real failure and try again shortly without a message.
  EXPECT_FALSE(RunExport(request, &result, &error));
  EXPECT_TRUE(result.busy);
  EXPECT_EQ(error, dir.path + ": another export holds its lock");
  EXPECT_TRUE(ListDirectory(dir.path).empty());

  // The command waits for the lock, then exports.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  testing::SpawnOptions options;
  options.outputFd = out[1];
  const pid_t pid = testing::Spawn(
      {KESTRO_WP_BINARY, "export", "--fbb", host.File("wp.sys"), "--out", dir.path}, {}, options);
  ::close(out[1]);
  ::usleep(300000);
  // Still nothing after 300 ms, so the command is waiting for the lock instead of writing without
  // it.
  EXPECT_TRUE(ListDirectory(dir.path).empty());
  ::close(held.fd);
  // The value of a lock that is not held, so that the object no longer names a descriptor already
  // closed.
  held.fd = -1;
  EXPECT_EQ(testing::WaitFor(pid, 20), 0);
  ::close(out[0]);
  EXPECT_EQ(ListDirectory(dir.path), (std::vector<std::string>{"7R.WP"}));
}

struct Cli {
  static testing::RunResult Run(const std::vector<std::string>& args) {
    testing::RunOptions options;
    options.binary = KESTRO_WP_BINARY;
    return testing::Run("/", args, options);
  }
};

TEST(KestroWpCommand, ExportsAndSummarises) {
  TempDir dir;
  const testing::RunResult fbb =
      Cli::Run({"export", "--fbb", Testdata("fbb-wp.sys"), "--out", dir.path, "--kill-days", "30"});
  EXPECT_EQ(fbb.exitStatus, 0);
  EXPECT_EQ(fbb.screen, "kestro-wp: 1 records in 1 files in " + dir.path +
                            "\nkestro-wp: skipped 0 deleted, 0 without a home BBS, 0 not a call "
                            "sign, 0 repeated\n");
  // 30 days after the sighting on 23 December 2026 is 22 January 2027.
  EXPECT_EQ(ReadFile(dir.File("7R.WP")),
            "C~Q1USR Q~Q1BBS O~261223 E~270122 N~Ann Z~99901 L~Sampleville QX\r\n");
  const testing::RunResult bpq =
      Cli::Run({"export", "--linbpq", Testdata("WP.cfg"), "--out", dir.path, "--single"});
  EXPECT_EQ(bpq.exitStatus, 0);
  EXPECT_EQ(bpq.screen, "kestro-wp: 3 records in 2 files in " + dir.path +
                            "\nkestro-wp: skipped 0 deleted, 1 without a home BBS, 0 not a call "
                            "sign, 0 repeated\n"
                            "kestro-wp: 1 user without a home BBS appears once it sets one "
                            "(LinBPQ's command HOMEBBS)\n");
  // The 7R.WP of the first export is gone: three new records against one found is no shrinking,
  // and the plan does not hold that file.
  EXPECT_EQ(ListDirectory(dir.path), (std::vector<std::string>{"0C.WP", "0L.WP"}));
}

TEST(KestroWpCommand, UsageAndFailures) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for a command line that cannot be right, whatever the files hold. The last three
  // are well formed and fail on the host file's format or the output directory, which gives 1.
  const Case cases[] = {
      {{}, 2},
      {{"import"}, 2},
      {{"export", "--out", dir.path}, 2},
      {{"export", "--fbb", "x", "--linbpq", "y", "--out", dir.path}, 2},
      {{"export", "--fbb", Testdata("fbb-wp.sys")}, 2},
      {{"export", "--fbb", Testdata("fbb-wp.sys"), "--out", dir.path, "--kill-days", "-1"}, 2},
      {{"export", "--fbb", Testdata("fbb-wp.sys"), "--out"}, 2},
      {{"export", "--fbb", Testdata("WP.cfg"), "--out", dir.path}, 1},
      {{"export", "--fbb", Testdata("fbb-wp.sys"), "--out", dir.File("none")}, 1},
      {{"export", "--linbpq", Testdata("fbb-wp.sys"), "--out", dir.path}, 1},
  };
  for (const Case& c : cases) {
    testing::RunOptions options;
    options.binary = KESTRO_WP_BINARY;
    EXPECT_EQ(testing::Run("/", c.args, options).exitStatus, c.status) << c.args.size();
  }
  EXPECT_TRUE(ListDirectory(dir.path).empty());
  // What kestro-wp.service runs while its settings file names no BBS.
  const testing::Captured none = testing::RunCaptured({KESTRO_WP_BINARY, "watch"}, {}, "/", 5000);
  EXPECT_EQ(none.status, 2);
  // Only the first line is compared. If there were no newline at all, `find` plus one would wrap
  // to 0 and the empty text would fail the check.
  EXPECT_EQ(
      none.err.substr(0, none.err.find('\n') + 1),
      "kestro-wp: watch needs the BBS's file and --out (kestro-wp.service: uncomment the line "
      "of your BBS, FBB or LinBPQ, in /etc/default/kestro-wp)\n");
}

// The BBS writes its file for its first user: until then there is nothing
// to export, which is no failure, but a missing --out still is.
TEST(KestroWpCommand, AHostFileNotThereYetIsNothingToExport) {
  TempDir dir;
  testing::MakeDirectory(dir.File("out"));
  struct Case {
    std::string option;
    std::string path;
    std::string out;
    int status;
    std::string err;
  };
  const std::string yet =
      ": not there yet, nothing to export (the BBS writes it for its first user)\n";
  // A missing directory above the host file counts as the file not being there yet. In the last
  // case both the host file and the output directory are missing; the output directory decides,
  // since waiting for the BBS would not mend that.
  const Case cases[] = {
      {"--fbb", dir.File("wp.sys"), dir.File("out"), 0, "kestro-wp: " + dir.File("wp.sys") + yet},
      {"--linbpq", dir.File("bpq/WP.cfg"), dir.File("out"), 0,
       "kestro-wp: " + dir.File("bpq/WP.cfg") + yet},
      {"--fbb", dir.File("wp.sys"), dir.File("none"), 1,
       "kestro-wp: " + dir.File("none") + ": not a directory\n"},
  };
  for (const Case& c : cases) {
    const testing::Captured run = testing::RunCaptured(
        {KESTRO_WP_BINARY, "export", c.option, c.path, "--out", c.out}, {}, "/", 5000);
    EXPECT_EQ(run.status, c.status) << c.path;
    EXPECT_EQ(run.out, "") << c.path;
    EXPECT_EQ(run.err, c.err) << c.path;
  }
  EXPECT_TRUE(ListDirectory(dir.File("out")).empty());
}

TEST(KestroWpCommand, HostInputsMustBeOrdinaryFiles) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  testing::MakeDirectory(dir.File("out"));
  struct Case {
    std::string option;
    std::string path;
  };
  // A FIFO without a writer could block the reader, and /dev/zero never ends, so these must be
  // refused by their type before any reading.
  const Case cases[] = {{"--fbb", dir.File("fifo")},
                        {"--linbpq", dir.File("fifo")},
                        {"--fbb", "/dev/zero"},
                        {"--linbpq", dir.File("out")}};
  for (const Case& c : cases) {
    testing::RunOptions options;
    options.binary = KESTRO_WP_BINARY;
    options.timeoutMs = 5000;
    const testing::Captured run = testing::RunCaptured(
        {KESTRO_WP_BINARY, "export", c.option, c.path, "--out", dir.File("out")}, {}, "/", 5000);
    EXPECT_EQ(run.status, 1) << c.option << " " << c.path;
    EXPECT_EQ(run.err, "kestro-wp: " + c.path + ": not an ordinary file\n");
  }
  EXPECT_TRUE(ListDirectory(dir.File("out")).empty());
}

TEST(KestroWpCommand, SummaryCountsTimesAndLeftovers) {
  TempDir dir;
  // The record is good apart from its sighting. It has to be exported without that time, not
  // skipped.
  WriteFile(dir.File("wp.sys"), FbbRecord(true, "Q1ABC", "Q1BBS", 1798068190, 0x7FFFFFFFFFFFFFFF));
  testing::MakeDirectory(dir.File("out"));
  WriteFile(dir.File("out/.1C.WP.Ab12Cd"), "C~Q1ABC Q~Q1");
  const testing::RunResult run =
      Cli::Run({"export", "--fbb", dir.File("wp.sys"), "--out", dir.File("out")});
  EXPECT_EQ(run.exitStatus, 0);
  // The last two lines come only when there is something to count; the earlier export, without bad
  // times or leftovers, prints neither.
  EXPECT_EQ(run.screen, "kestro-wp: 1 records in 1 files in " + dir.File("out") +
                            "\nkestro-wp: skipped 0 deleted, 0 without a home BBS, 0 not a call "
                            "sign, 0 repeated\n"
                            "kestro-wp: 1 records with an implausible time, written without it\n"
                            "kestro-wp: removed 1 temporary files of an interrupted export\n");
  EXPECT_EQ(ReadFile(dir.File("out/1C.WP")),
            "C~Q1ABC Q~Q1BBS O~261223 E~270323 N~Bob Z~12345 L~Townsville\r\n");
  EXPECT_EQ(ListDirectory(dir.File("out")), (std::vector<std::string>{"1C.WP"}));
}

TEST(KestroWpCommand, AnEmptyHostFileKeepsTheWhitePages) {
  TempDir dir;
  testing::MakeDirectory(dir.File("out"));
  WriteFile(dir.File("wp.sys"), ReadFile(Testdata("fbb-wp.sys")));
  ASSERT_EQ(Cli::Run({"export", "--fbb", dir.File("wp.sys"), "--out", dir.File("out")}).exitStatus,
            0);
  const std::string exported = ReadFile(dir.File("out/7R.WP"));
  WriteFile(dir.File("wp.sys"), "");
  // The empty file reads without error as no records, so it is the write that refuses, and
  // `--force` makes no difference.
  for (const bool force : {false, true}) {
    std::vector<std::string> args = {"export", "--fbb", dir.File("wp.sys"), "--out",
                                     dir.File("out")};
    if (force) args.push_back("--force");
    EXPECT_EQ(Cli::Run(args).exitStatus, 1);
    EXPECT_EQ(ListDirectory(dir.File("out")), (std::vector<std::string>{"7R.WP"}));
    EXPECT_EQ(ReadFile(dir.File("out/7R.WP")), exported);
  }
}

// kestro-wp watch over a host file that changes: each settled change is
// exported, and a half-written file changes nothing until it is whole.
TEST(KestroWpCommand, WatchFollowsTheHostFile) {
  TempDir dir;
  testing::MakeDirectory(dir.File("out"));
  const std::string host = dir.File("wp.sys");
  WriteFile(host, FbbRecord(true, "Q1ABC", "Q1BBS", 1700000000, 1700000000));
  // Written an hour ago: settled, and exported at the first round.
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), old, 0), 0);
  int log[2];
  ASSERT_EQ(::pipe2(log, O_CLOEXEC), 0);
  // Without this the read in the loop below would block while the watch is silent, and the 10 s
  // limit would not hold.
  ASSERT_EQ(::fcntl(log[0], F_SETFL, O_NONBLOCK), 0);
  testing::SpawnOptions options;
  options.outputFd = log[1];
  const pid_t pid = testing::Spawn(
      {KESTRO_WP_BINARY, "watch", "--fbb", host, "--out", dir.File("out"), "--every", "1"}, {},
      options);
  ::close(log[1]);
  std::string told;
  // Until `done` holds, for at most 10 s.
  const auto until = [&](const auto& done) {
    for (int i = 0; i < 200; ++i) {
      char buf[4096];
      const ssize_t n = ::read(log[0], buf, sizeof buf);
      if (n > 0) told.append(buf, static_cast<std::size_t>(n));
      if (done()) return true;
      ::usleep(50000);
    }
    return false;
  };
  const auto waitFor = [&](const std::string& file, const std::string& bytes) {
    return until([&] {
      return testing::PathExists(dir.File("out/" + file)) &&
             testing::ReadFile(dir.File("out/" + file)) == bytes;
    });
  };
  const std::string broken = host + ": size 300 is not a multiple of 202 or 194 bytes\n";
  EXPECT_TRUE(waitFor("1C.WP", "C~Q1ABC Q~Q1BBS O~231114 E~240212 N~Bob Z~12345 L~Townsville\r\n"));
  // Written in place, as a host does: half of it first.
  const std::string two = FbbRecord(true, "Q1ABC", "Q1BBS", 1700000000, 1700000000) +
                          FbbRecord(true, "Q2ABD", "Q1BBS", 1700000000, 1700000000);
  // 300 of 404 bytes, which is no whole number of records. Closing the file settles it for the
  // watch, so it is the reader that turns it away.
  WriteFile(host, two.substr(0, 300));
  EXPECT_TRUE(until([&] { return told.find(broken) != std::string::npos; })) << told;
  ::sleep(1);  // another round on the same broken file
  EXPECT_EQ(ListDirectory(dir.File("out")), (std::vector<std::string>{"1C.WP"}));
  // The stamp differs from the last exported one, so the watch tries again and the second user
  // appears in a file of its own.
  WriteFile(host, two);
  EXPECT_TRUE(waitFor("1D.WP", "C~Q2ABD Q~Q1BBS O~231114 E~240212 N~Bob Z~12345 L~Townsville\r\n"));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(testing::WaitFor(pid, 10), 0);
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(log[0], buf, sizeof buf)) > 0) told.append(buf, static_cast<std::size_t>(n));
  ::close(log[0]);
  // The half-written file is told once, however many rounds it stayed.
  const std::size_t at = told.find(broken);
  EXPECT_NE(at, std::string::npos) << told;
  // The broken file is tried again each round, because it never became the exported state. The
  // watch stays silent while the error equals the last one told.
  EXPECT_EQ(told.find(broken, at + 1), std::string::npos) << told;
}

// A kestro-wp watch of the built program, its standard error read as it
// comes.
struct WatchRun {
  WatchRun(const std::string& host, const std::string& out, const std::string& every) {
    int log[2];
    EXPECT_EQ(::pipe2(log, O_CLOEXEC), 0);
    // `Take` reads until the pipe is empty and relies on getting an error there instead of
    // blocking.
    EXPECT_EQ(::fcntl(log[0], F_SETFL, O_NONBLOCK), 0);
    testing::SpawnOptions options;
    options.outputFd = log[1];
    pid = testing::Spawn({KESTRO_WP_BINARY, "watch", "--fbb", host, "--out", out, "--every", every},
                         {}, options);
    ::close(log[1]);
    fd = log[0];
  }
  // A failed assertion leaves a test early, so the program is stopped here if `Stop` has not run.
  ~WatchRun() {
    if (pid > 0) Stop();
    ::close(fd);
  }
  void Take() {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) told.append(buf, static_cast<std::size_t>(n));
  }
  // Until `done` holds, for at most 10 s: a bound that shows "does not
  // hang", far above the watch's own.
  template <typename Done>
  bool Until(const Done& done) {
    for (int i = 0; i < 200; ++i) {
      Take();
      if (done()) return true;
      ::usleep(50000);
    }
    return false;
  }
  bool Told(const std::string& text) {
    // Text that came earlier counts too, since `told` keeps everything read so far.
    return Until([&] { return told.find(text) != std::string::npos; });
  }
  int Stop() {
    ::kill(pid, SIGTERM);
    // Waiting comes before the last read, so whatever the program wrote on its way out is in
    // `told`.
    const int status = testing::WaitFor(pid, 10);
    // Keeps the destructor from signalling a process id that has been waited for and may belong to
    // another process by now.
    pid = -1;
    Take();
    return status;
  }
  pid_t pid = -1;
  int fd = -1;
  std::string told;
};

bool HasBytes(const std::string& path, const std::string& bytes) {
  return testing::PathExists(path) && ReadFile(path) == bytes;
}

void SetOld(const std::string& path) {
  // An hour is far beyond the two seconds of `kSettleNs`, so the first look takes the file without
  // an event or a second look.
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

// Each way a BBS writes its file reaches the White Pages on the events of
// its directory, with the rounds an hour apart: the change is never left
// for the next round.
TEST(KestroWpWatch, EachWayAHostWritesIsExportedOnItsEvents) {
  const std::string one = FbbRecord(true, "Q1ABC", "Q1BBS", 1700000000, 1700000000);
  const std::string two = one + FbbRecord(true, "Q2ABD", "Q1BBS", 1700000000, 1700000000);
  const std::string q2 = "C~Q2ABD Q~Q1BBS O~231114 E~240212 N~Bob Z~12345 L~Townsville\r\n";
  struct Case {
    const char* how;
    std::string host;  // relative to the temporary directory
    std::function<void(const TempDir&, const std::string&)> before;  // before the watch starts
    // Makes the change; a descriptor to close once it is exported, or -1.
    std::function<int(const TempDir&, const std::string&)> write;
  };
  const auto whole = [&](const TempDir&, const std::string& host) {
    WriteFile(host, one);
    SetOld(host);
  };
  // The cases take different paths through the watch. Writing and closing, or renaming, marks the
  // file closed. A writer that keeps it open leads to a second look after `kQuietMs`. A missing
  // directory is awaited from the nearest one above it, and a link needs a watch on its target's
  // directory.
  const Case cases[] = {
      {"written in place", "wp.sys", whole,
       [&](const TempDir&, const std::string& host) {
         WriteFile(host, two);
         return -1;
       }},
      {"renamed into place", "wp.sys", whole,
       [&](const TempDir& dir, const std::string& host) {
         // The new file lies in the watched directory too, but its name does not match. Only the
         // rename, which arrives under the host file's name, counts.
         WriteFile(dir.File("wp.new"), two);
         EXPECT_EQ(::rename(dir.File("wp.new").c_str(), host.c_str()), 0);
         return -1;
       }},
      {"written by a writer that keeps it open", "wp.sys", whole,
       [&](const TempDir&, const std::string& host) {
         // No close event comes while this stays open. The first look finds a new stamp and a
         // fresh time, so it waits; the look 250 ms later finds the same stamp and exports.
         const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
         EXPECT_EQ(::pwrite(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
         return fd;
       }},
      {"made for the first user", "wp.sys", nullptr,
       [&](const TempDir&, const std::string& host) {
         WriteFile(host, two);
         return -1;
       }},
      {"made with its directories", "fbb/wp/wp.sys", nullptr,
       [&](const TempDir& dir, const std::string& host) {
         // The watch starts on the temporary directory and moves down as each directory appears.
         // It looks at once after arming anew, so a file made before the new watch stood is still
         // found.
         testing::MakeDirectory(dir.File("fbb"));
         testing::MakeDirectory(dir.File("fbb/wp"));
         WriteFile(host, two);
         return -1;
       }},
      {"reached through a link", "link/wp.sys",
       [&](const TempDir& dir, const std::string&) {
         testing::MakeDirectory(dir.File("link"));
         testing::MakeDirectory(dir.File("data"));
         whole(dir, dir.File("data/wp.sys"));
         ASSERT_EQ(::symlink(dir.File("data/wp.sys").c_str(), dir.File("link/wp.sys").c_str()), 0);
       },
       [&](const TempDir& dir, const std::string&) {
         // Nothing changes in link/ here, so only the watch on data/ can report it.
         WriteFile(dir.File("data/wp.sys"), two);
         return -1;
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::MakeDirectory(dir.File("out"));
    const std::string host = dir.File(c.host);
    if (c.before) c.before(dir, host);
    WatchRun watch(host, dir.File("out"), "3600");
    // The watch prints this line after arming, so a change made from here on cannot come before
    // its first watches.
    ASSERT_TRUE(watch.Told("kestro-wp: watching ")) << c.how;
    if (c.before) {
      // The first export must be over before the change; otherwise the first look could pick up
      // both records and no event would be tested.
      EXPECT_TRUE(watch.Until([&] { return testing::PathExists(dir.File("out/1C.WP")); }))
          << c.how << ": " << watch.told;
    } else {
      EXPECT_TRUE(watch.Told(host + ": not there yet; waiting for it\n")) << c.how;
    }
    const int kept = c.write(dir, host);
    EXPECT_TRUE(watch.Until([&] { return HasBytes(dir.File("out/1D.WP"), q2); }))
        << c.how << ": " << watch.told;
    // Closed only after the export was seen, since closing it sooner would send the very event
    // this case does without.
    if (kept >= 0) ::close(kept);
    EXPECT_EQ(watch.Stop(), 0) << c.how;
    // With this message the watch would have fallen back on its rounds.
    EXPECT_EQ(watch.told.find("kestro-wp: no inotify"), std::string::npos) << watch.told;
  }
}

// Where inotify cannot be had, the rounds alone keep the White Pages
// current, and the sysop is told so once.
TEST(KestroWpWatch, WithoutInotifyTheRoundsExport) {
  struct Case {
    const char* fails;
    std::string told;
  };
  // The two ways to fail: no inotify descriptor, or one that takes no watch. ENOSPC does not mean
  // a missing directory, so the search further up is not tried. HOST stands for the path, which
  // differs in each case.
  const Case cases[] = {
      {"init", ": no inotify for HOST (Too many open files): a look every 1 s only\n"},
      {"watch", ": no inotify for HOST (No space left on device): a look every 1 s only\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::MakeDirectory(dir.File("out"));
    const std::string host = dir.File("wp.sys");
    // The replacement is in place before the thread starts, since the watch arms itself first
    // thing.
    if (std::string(c.fails) == "init") {
      Platform().inotifyInit = [](int) {
        errno = EMFILE;
        return -1;
      };
    } else {
      Platform().inotifyAddWatch = [](int, const char*, std::uint32_t) {
        errno = ENOSPC;
        return -1;
      };
    }
    ExportRequest request;
    request.fbb = host;
    request.out = dir.File("out");
    static volatile std::sig_atomic_t stop = 0;
    // The variable is static and still holds 1 from the case before, which would end the watch
    // before its first look.
    stop = 0;
    ::testing::internal::CaptureStderr();
    std::thread watch([&] { EXPECT_EQ(WatchHostFile(request, 1, &stop, nullptr), 0); });
    // The file may arrive before or after the first look. Without events or quick second looks, a
    // later round takes it once it is unchanged since the look before.
    WriteFile(host, FbbRecord(true, "Q1ABC", "Q1BBS", 1700000000, 1700000000));
    bool exported = false;
    for (int i = 0; i < 200 && !exported; ++i) {
      exported = testing::PathExists(dir.File("out/1C.WP"));
      ::usleep(50000);
    }
    // No signal is sent, so the watch notices this when its wait ends, at most about one round
    // later.
    stop = 1;
    watch.join();
    const std::string told = ::testing::internal::GetCapturedStderr();
    // Done after the join, so the thread is not using these calls while they change, and before
    // the next case, which replaces only one of them.
    RestoreLinuxPlatform();
    EXPECT_TRUE(exported) << c.fails << ": " << told;
    std::string expected = c.told;
    expected.replace(expected.find("HOST"), 4, host);
    const std::size_t at = told.find(expected);
    EXPECT_NE(at, std::string::npos) << told;
    // Each round tries inotify again and fails again, but the sysop must hear of it only once.
    EXPECT_EQ(told.find(expected, at + 1), std::string::npos) << told;
  }
}

}  // namespace
}  // namespace kestro::wpexport
