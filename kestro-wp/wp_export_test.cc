#include "kestro-wp/wp_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/state.h"
#include "testing/testing.h"
#include "whitepages/whitepages.h"

namespace kestro::wpexport {
namespace {

using testing::ListDirectory;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Testdata(const std::string& name) {
  return testing::SourceDir() + "/kestro-wp/testdata/" + name;
}

void Put(std::string& record, std::size_t at, const std::string& text) {
  record.replace(at, text.size(), text);
}

void PutLittle(std::string& record, std::size_t at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) record[at + i] = static_cast<char>(value >> (8 * i));
}

// One wp.sys record; `wide` for 64-bit times (202 bytes), else 194.
std::string FbbRecord(bool wide, const std::string& call, const std::string& home,
                      std::uint64_t modified, std::uint64_t seen) {
  const std::size_t t = wide ? 8 : 4;
  std::string r(wide ? 202 : 194, '\0');
  Put(r, 0, call);
  Put(r, 7, "Bob");
  r[21] = 'U';
  PutLittle(r, 24, modified, t);
  PutLittle(r, 24 + t, seen, t);
  const std::size_t home1 = 24 + 2 * t;
  Put(r, home1, home);
  Put(r, home1 + 41, "Q9NEW");  // second fields are not in force
  Put(r, home1 + 82, "12345");
  Put(r, home1 + 91, "99999");
  Put(r, home1 + 100, "Townsville");
  Put(r, home1 + 131, "Elsewhere");
  return r;
}

TEST(ReadFbbWp, RecordFbbItselfWrote) {
  // Written by xfbbd 7.0.11 for a user who set name, home BBS, ZIP and QTH;
  // the home BBS field keeps stale bytes after its NUL.
  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  ASSERT_TRUE(ReadFbbWp(ReadFile(Testdata("fbb-wp.sys")), &records, &skipped, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].call, "Q1USR");
  EXPECT_EQ(records[0].name, "Ann");
  EXPECT_EQ(records[0].homeBbs, "Q1BBS");
  EXPECT_EQ(records[0].zip, "99901");
  EXPECT_EQ(records[0].qth, "Sampleville QX");
  EXPECT_EQ(records[0].modified, 1798068190);
  EXPECT_EQ(records[0].seen, 1798068426);
  EXPECT_EQ(RecordLine(records[0], 90),
            "C~Q1USR Q~Q1BBS O~261223 E~270323 N~Ann Z~99901 L~Sampleville QX\r\n");
}

TEST(ReadFbbWp, BothLayoutsAndDeletedRecords) {
  for (const bool wide : {true, false}) {
    const std::string bytes = FbbRecord(wide, "Q1ABC", "Q1BBS", 1700000000, 1700086400) +
                              FbbRecord(wide, "", "Q1BBS", 1, 1) +
                              FbbRecord(wide, "Q2XYZ", "", 5, 6);
    std::vector<HostRecord> records;
    Skipped skipped;
    std::string error;
    ASSERT_TRUE(ReadFbbWp(bytes, &records, &skipped, &error)) << error;
    ASSERT_EQ(records.size(), 2u) << wide;
    EXPECT_EQ(skipped.deleted, 1);
    EXPECT_EQ(records[0].call, "Q1ABC");
    EXPECT_EQ(records[0].name, "Bob");
    EXPECT_EQ(records[0].homeBbs, "Q1BBS");
    EXPECT_EQ(records[0].zip, "12345");
    EXPECT_EQ(records[0].qth, "Townsville");
    EXPECT_EQ(records[0].modified, 1700000000);
    EXPECT_EQ(records[0].seen, 1700086400);
    EXPECT_EQ(records[1].modified, 5);
  }
}

TEST(ReadFbbWp, SizeThatFitsBothLayouts) {
  // 19,594 bytes: 97 records of 202 bytes or 101 of 194.
  for (const bool wide : {true, false}) {
    std::string bytes;
    const int count = wide ? 97 : 101;
    for (int i = 0; i < count; ++i)
      bytes +=
          FbbRecord(wide, "Q" + std::to_string(i % 10) + "AB", "Q1BBS", 1700000000 + i, 1700000000);
    ASSERT_EQ(bytes.size(), 19594u);
    std::vector<HostRecord> records;
    Skipped skipped;
    std::string error;
    ASSERT_TRUE(ReadFbbWp(bytes, &records, &skipped, &error));
    ASSERT_EQ(records.size(), static_cast<std::size_t>(count)) << wide;
    EXPECT_EQ(records.back().modified, 1700000000 + count - 1);
  }
}

TEST(ReadFbbWp, RefusesTruncatedFiles) {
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
  EXPECT_TRUE(ReadFbbWp("", &records, &skipped, &error));
  EXPECT_TRUE(records.empty());
}

TEST(ReadLinBpqWp, HandWrittenFile) {
  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  ASSERT_TRUE(ReadLinBpqWp(Testdata("WP.cfg"), &records, &skipped, &error)) << error;
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(skipped.deleted, 0);
  EXPECT_EQ(RecordLine(records[0], 90),
            "C~Q1ABC Q~Q1BBS.#QX.QQ.NOAM O~261223 E~270323 N~Ann Z~99901 L~Sampleville QX\r\n");
  EXPECT_EQ(RecordLine(records[1], 30),
            "C~Q2BBC Q~Q1BBS O~231114 E~231214 N~Bert Z~99902 L~Testford QX\r\n");
  EXPECT_EQ(records[2].homeBbs, "");
  // A plain integer time and a name of two words.
  EXPECT_EQ(RecordLine(records[3], 90),
            "C~Q4SMALL Q~Q1BBS O~700102 E~700402 N~Mary_Ann L~Old-Town\r\n");
}

TEST(ReadLinBpqWp, BrokenAndMissingFiles) {
  TempDir dir;
  WriteFile(dir.File("WP.cfg"), "R1 :\n{\n  c = \"Q1ABC\";\n  n = ;\n};\n");
  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  EXPECT_FALSE(ReadLinBpqWp(dir.File("WP.cfg"), &records, &skipped, &error));
  EXPECT_EQ(error, "line 4: syntax error");
  EXPECT_FALSE(ReadLinBpqWp(dir.File("none.cfg"), &records, &skipped, &error));
  EXPECT_EQ(error, "cannot read: No such file or directory");
}

TEST(RecordLine, ValuesCannotBreakTheirFields) {
  struct Case {
    HostRecord record;
    const char* line;
  };
  const Case cases[] = {
      {{"Q1ABC", "Jean Paul", "Q1BBS", "123 45", "Rue du Port", 0, 0},
       "C~Q1ABC Q~Q1BBS O~700101 E~700401 N~Jean_Paul Z~123_45 L~Rue du Port\r\n"},
      {{"Q1ABC", "A~B", "X E~991231", " 1\r\n2 ", "C~Q9FAKE Q~EVIL", 0, 0},
       "C~Q1ABC Q~X_E-991231 O~700101 E~700401 N~A-B Z~12 L~C-Q9FAKE Q-EVIL\r\n"},
      {{"Q1ABC", "", "Q1BBS", "", "", 1798068190, 1798068190},
       "C~Q1ABC Q~Q1BBS O~261223 E~270323\r\n"},
      {{"Q1ABC", "\x1a\x7f", "Q1BBS", "", "   ", 0, -5}, "C~Q1ABC Q~Q1BBS O~700101 E~700331\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordLine(c.record, 90), c.line);
}

HostRecord Rec(const std::string& call, std::int64_t modified, const std::string& home = "Q1BBS") {
  return {call, "Ann", home, "99901", "Sampleville", modified, modified};
}

TEST(PlanExport, NamesSkipsAndRepeats) {
  Skipped skipped;
  const ExportPlan plan = PlanExport(
      {Rec("Q1ABC", 1), Rec("q1xbc", 2), Rec("Q2BBC", 3), Rec("Q1AB/", 4), Rec("Q1/P", 5),
       Rec("Q1 AB", 6), Rec("Q9NOH", 7, " "), Rec("Q1ABC", 9), Rec("Q1ABC", 8), Rec("Q5Z", 1)},
      {}, &skipped);
  std::vector<std::string> names;
  for (const WpFile& f : plan.files) names.push_back(f.name);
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
  const ExportPlan one =
      PlanExport({Rec("Q1ABC", 1), Rec("Q1XBC", 2), Rec("Q5Z", 3)}, single, &again);
  ASSERT_EQ(one.files.size(), 2u);
  EXPECT_EQ(one.files[0].name, "0C.WP");
  EXPECT_EQ(one.files[0].bytes.find("C~Q1XBC"), one.files[0].bytes.find("\r\n") + 2);
  EXPECT_EQ(one.files[1].name, "0Z.WP");
}

TEST(PlanExport, FullFileKeepsTheNewestRecords) {
  // 600 calls of the one group 1C: about 38,000 bytes of lines.
  std::vector<HostRecord> records;
  for (int i = 0; i < 600; ++i) {
    char call[16];
    (void)std::snprintf(call, sizeof call, "Q%03dBC", i);
    records.push_back(Rec(call, 1000 + (i * 7919) % 600));
  }
  Skipped skipped;
  const ExportPlan plan = PlanExport(records, {}, &skipped);
  ASSERT_EQ(plan.files.size(), 1u);
  const std::string& bytes = plan.files[0].bytes;
  EXPECT_LE(bytes.size(), MaxWpFileSize);
  const std::size_t line = RecordLine(records[0], 90).size();
  EXPECT_GT(bytes.size() + line, MaxWpFileSize);
  ASSERT_FALSE(plan.dropped.empty());
  EXPECT_EQ(plan.records + static_cast<int>(plan.dropped.size()), 600);
  // Every dropped record is older than every kept one, oldest named first.
  std::int64_t newestDropped = 0;
  std::int64_t previous = 0;
  for (const std::string& call : plan.dropped) {
    const int i = std::stoi(call.substr(1, 3));
    const std::int64_t modified = 1000 + (i * 7919) % 600;
    EXPECT_GE(modified, previous);
    previous = modified;
    newestDropped = std::max(newestDropped, modified);
    EXPECT_EQ(bytes.find("C~" + call), std::string::npos);
  }
  for (const HostRecord& r : records) {
    if (r.modified > newestDropped) {
      EXPECT_NE(bytes.find("C~" + r.call), std::string::npos) << r.call;
    }
  }
}

TEST(WriteExport, KestroFindsEveryRecordAndStaleFilesGo) {
  TempDir dir;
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
  ASSERT_TRUE(WriteExport(dir.path, plan, &error)) << error;
  EXPECT_EQ(ListDirectory(dir.path),
            (std::vector<std::string>{"12.WPX", "1C.WP", "5L.WP", "7K.WP", "README"}));
  Settings settings;
  settings.WpPath = dir.path + "/";
  settings.WpFileMode = "N";
  for (const HostRecord& r : records) {
    WpRecord found;
    ASSERT_EQ(FindWpRecord(settings, r.call, &found), WpLookupOutcome::Found) << r.call;
    EXPECT_EQ(found.call, r.call);
    EXPECT_EQ(found.homeBbs, "Q1BBS");
    EXPECT_EQ(found.name, r.name);
    EXPECT_EQ(found.zipcode, r.zip);
    EXPECT_EQ(found.location, r.qth);
    EXPECT_EQ(found.updated, "700101");
    EXPECT_EQ(found.expires, "700401");
  }
  WpRecord gone;
  EXPECT_EQ(FindWpRecord(settings, "Q1BBL", &gone), WpLookupOutcome::NotFound);
  EXPECT_EQ(FindWpRecord(settings, "Q1OLD", &gone), WpLookupOutcome::NotFound);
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
  EXPECT_EQ(ReadFile(dir.File("7R.WP")),
            "C~Q1USR Q~Q1BBS O~261223 E~270122 N~Ann Z~99901 L~Sampleville QX\r\n");
  const testing::RunResult bpq =
      Cli::Run({"export", "--linbpq", Testdata("WP.cfg"), "--out", dir.path, "--single"});
  EXPECT_EQ(bpq.exitStatus, 0);
  EXPECT_EQ(bpq.screen, "kestro-wp: 3 records in 2 files in " + dir.path +
                            "\nkestro-wp: skipped 0 deleted, 1 without a home BBS, 0 not a call "
                            "sign, 0 repeated\n");
  EXPECT_EQ(ListDirectory(dir.path), (std::vector<std::string>{"0C.WP", "0L.WP"}));
}

TEST(KestroWpCommand, UsageAndFailures) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{}, 2},
      {{"import"}, 2},
      {{"export", "--out", dir.path}, 2},
      {{"export", "--fbb", "x", "--linbpq", "y", "--out", dir.path}, 2},
      {{"export", "--fbb", Testdata("fbb-wp.sys")}, 2},
      {{"export", "--fbb", Testdata("fbb-wp.sys"), "--out", dir.path, "--kill-days", "-1"}, 2},
      {{"export", "--fbb", Testdata("fbb-wp.sys"), "--out"}, 2},
      {{"export", "--fbb", Testdata("WP.cfg"), "--out", dir.path}, 1},
      {{"export", "--fbb", dir.File("none"), "--out", dir.path}, 1},
      {{"export", "--fbb", Testdata("fbb-wp.sys"), "--out", dir.File("none")}, 1},
      {{"export", "--linbpq", Testdata("fbb-wp.sys"), "--out", dir.path}, 1},
  };
  for (const Case& c : cases) {
    testing::RunOptions options;
    options.binary = KESTRO_WP_BINARY;
    EXPECT_EQ(testing::Run("/", c.args, options).exitStatus, c.status) << c.args.size();
  }
  EXPECT_TRUE(ListDirectory(dir.path).empty());
}

}  // namespace
}  // namespace kestro::wpexport
