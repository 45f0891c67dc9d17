/*
 * Checks the reading of licence files, from single lines up to whole archives. The reader tests
 * pass text to ReadAllOf, which writes it to a temporary folder and takes it through the same
 * source, file and record calls that a program would use, then compare the copied fields and the
 * counters. The shape and row tests need no files: SplitRow cuts a string into views for CheckRow.
 * The last test builds zip files, damages some of them, and compares the messages.
 */
#include "samd/uls.h"

#include <zip.h>

#include <gtest/gtest.h>

#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::TempDir;
using testing::WriteFile;

struct Read {
  // Stays false when opening or reading stops on an error; records read before that are kept.
  bool ok = false;
  std::string error;
  std::vector<std::vector<std::string>> records;  // fields, as FieldText
  std::vector<std::uint64_t> lines;
  // Kept for its counters, which CloseUlsFile leaves in place.
  UlsFile file;
};

Read ReadAllOf(const std::string& content, std::size_t minFields = 3) {
  TempDir dir;
  WriteFile(dir.File("EN.dat"), content);
  Read r;
  UlsSource source;
  if (!OpenUlsSource(dir.path, &source, &r.error) ||
      !OpenUlsFile(source, "EN.dat", "EN", minFields, &r.file, &r.error))
    return r;
  for (;;) {
    bool got = false;
    if (!NextUlsRecord(&r.file, &got, &r.error)) {
      CloseUlsFile(&r.file);
      return r;
    }
    if (!got) break;
    // Copied into strings because the views point into the file's current record, which the next
    // call replaces.
    std::vector<std::string> fields;
    for (std::string_view f : r.file.fields) fields.push_back(FieldText(f));
    r.records.push_back(fields);
    r.lines.push_back(r.file.recordLine);
  }
  CloseUlsFile(&r.file);
  r.ok = true;
  return r;
}

using Fields = std::vector<std::string>;

TEST(UlsReader, LineEndsAndExtraFields) {
  // The last line has no line end, so its record is completed by the end of the file. Fields
  // beyond the three required are kept, not cut off.
  const Read r = ReadAllOf("EN|1|a\r\nEN|2|b|extra|more\nEN|3|c");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0], (Fields{"EN", "1", "a"}));
  EXPECT_EQ(r.records[1], (Fields{"EN", "2", "b", "extra", "more"}));
  EXPECT_EQ(r.records[2], (Fields{"EN", "3", "c"}));
  EXPECT_EQ(r.lines, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(UlsReader, MalformedAndEmptyLinesAreCountedAndSkipped) {
  // With four fields required, "EN|1|a" and "EN|4|" have three each and count as malformed.
  // "EN|3|c|" has four, the last one empty, and passes. The two empty lines differ in their
  // endings, CR LF and LF alone.
  const Read r = ReadAllOf("EN|1|a\r\n\r\nEN|2|b|c\r\nEN|4|\r\n\nEN|3|c|\r\n", 4);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0][1], "2");
  EXPECT_EQ(r.records[1], (Fields{"EN", "3", "c", ""}));
  EXPECT_EQ(r.file.malformed, 2u);
  EXPECT_EQ(r.file.emptyLines, 2u);
  EXPECT_EQ(r.file.records, 2u);
}

TEST(UlsReader, StrayCarriageReturnsInsideRecords) {
  // A CR inside a field reads as a blank; a CR LF inside a field breaks the
  // line, and the rest is joined back.
  const Read r = ReadAllOf("EN|1|12 MAIN\rST|x\r\nEN|2|APT 4\r\nBLDG 2|y\r\nEN|3|z|w\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0], (Fields{"EN", "1", "12 MAIN ST", "x"}));
  EXPECT_EQ(r.records[1], (Fields{"EN", "2", "APT 4 BLDG 2", "y"}));
  EXPECT_EQ(r.lines[1], 2u);
  EXPECT_EQ(r.records[2], (Fields{"EN", "3", "z", "w"}));
  EXPECT_EQ(r.file.rejoined, 1u);
}

// Only "EN|digits|" begins a record. A broken line that begins with a state
// code and a ZIP code ("NE|", "CO|80202|") continues the record, whatever
// record type the state code also names, over as many lines as it takes.
TEST(UlsReader, ARecordBeginsOnlyWithItsTypeAndIdentifier) {
  struct Case {
    std::string content;
    std::vector<Fields> records;
  };
  // In the third case each line after the first fails to begin a record for its own reason: "AM"
  // and "HD" are other types, "EN|x|" has no digits, and "EN|" and "EN" are too short. All of them
  // join the one record, with a blank at each break.
  const Case cases[] = {
      {"EN|1|LINCOLN\r\nNE|68501|x\r\nEN|2|y\r\n",
       {{"EN", "1", "LINCOLN NE", "68501", "x"}, {"EN", "2", "y"}}},
      {"EN|1|DENVER|\r\nCO|80202|x\r\n", {{"EN", "1", "DENVER", "CO", "80202", "x"}}},
      {"EN|1|a\r\nAM|2|b\r\nHD|3|c\r\nEN|x|d\r\nEN|\r\nEN\r\n1|e\r\n",
       {{"EN", "1", "a AM", "2", "b HD", "3", "c EN", "x", "d EN", "EN 1", "e"}}},
      {"EN|1|a\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7|b\r\n", {{"EN", "1", "a 2 3 4 5 6 7", "b"}}},
  };
  for (const Case& c : cases) {
    const Read r = ReadAllOf(c.content);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.records, c.records) << c.content;
  }
}

// A record over the bound is skipped and counted, and the next one read.
TEST(UlsReader, OverlongRecordsAreSkipped) {
  // Three halves after "EN|2|" pass the bound at the second: 5 + 32768 + 1 + 32768 is 65542, over
  // 65536. Record 3 passes it within a single line instead, so both ways of being overlong are
  // covered.
  const std::string half(kMaxUlsRecordBytes / 2, 'x');
  const std::string content = "EN|1|a|b\r\nEN|2|" + half + "\r\n" + half + "\r\n" + half +
                              "\r\nEN|3|" + std::string(kMaxUlsRecordBytes + 10, 'y') +
                              "\r\nEN|4|c|d\r\n";
  const Read r = ReadAllOf(content);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0][1], "1");
  EXPECT_EQ(r.records[1], (Fields{"EN", "4", "c", "d"}));
  EXPECT_EQ(r.lines[1], 6u);
  EXPECT_EQ(r.file.overlong, 2u);
}

// Only a file that does not begin with a record of its type is an error.
TEST(UlsReader, AFileOfAnotherKindNamesTheFileAndLine) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"AM|2|x|y\r\nEN|1|a|b\r\n", "EN.dat line 1: not an EN record (is this the ULS EN file?)"},
      {"\r\n\r\nzip,county\n00011,Foo\n",
       "EN.dat line 3: not an EN record (is this the ULS EN file?)"},
      {std::string(70000, 'x') + "\n",
       "EN.dat line 1: not an EN record (is this the ULS EN file?)"},
  };
  for (const Case& c : cases) {
    const Read r = ReadAllOf(c.content);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(UlsReader, EmptyFileHasNoRecords) {
  const Read r = ReadAllOf("");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.records.empty());
}

TEST(UlsReader, RecordsAcrossReadChunks) {
  // Comes to about 2.3 million bytes, more than two chunks of 1 MiB, so that records are cut at
  // chunk boundaries. Names of 0 to 96 letters keep the record length changing.
  std::string content;
  for (int i = 0; i < 40000; ++i)
    content += "EN|" + std::to_string(i) + "|" + std::string(i % 97, 'n') + "\r\n";
  const Read r = ReadAllOf(content);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 40000u);
  // A step of 997 is no multiple of 97, so the records looked at have names of different lengths.
  for (int i = 0; i < 40000; i += 997) {
    EXPECT_EQ(r.records[i][1], std::to_string(i));
    EXPECT_EQ(r.records[i][2], std::string(i % 97, 'n'));
  }
  // Every byte must be counted once, whichever chunk it came in.
  EXPECT_EQ(r.file.consumed, content.size());
}

// Files of any bytes give records or a clear error, never more.
TEST(UlsReader, AnyBytesAreSafe) {
  // A fixed seed makes each run try the same inputs, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and the shift drops the low bits, which are the least random
  // in a generator of this kind.
  std::uint32_t seed = 99;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  // Mostly bytes that mean something to the reader, so that bars, line ends and types meet often.
  // The array holds a zero byte, so its length is taken with sizeof, less the terminator, and not
  // with strlen.
  const char alphabet[] = "EN|\r\n \0x9AM";
  for (int i = 0; i < 300; ++i) {
    // Every other input begins like a record, which gives it a better chance of getting past the
    // first-line check.
    std::string content = i % 2 ? "EN|" : "";
    const std::size_t n = next() % 3000;
    for (std::size_t k = 0; k < n; ++k)
      content.push_back(i % 3 ? alphabet[next() % (sizeof alphabet - 1)]
                              : static_cast<char>(next()));
    const Read r = ReadAllOf(content);
    if (!r.ok) {
      // Whatever the bytes, the only error allowed is the one that names a line; a read failure
      // would begin with other words.
      EXPECT_EQ(r.error.rfind("EN.dat line ", 0), 0u) << r.error;
      continue;
    }
    for (const auto& fields : r.records) EXPECT_GE(fields.size(), 3u);
  }
}

TEST(UlsReader, FieldText) {
  EXPECT_EQ(FieldText("  A B  "), "A B");
  // The length is given because the literal holds a zero byte, which would otherwise end it. The
  // trailing 7Fh counts as a blank and is removed.
  EXPECT_EQ(FieldText(std::string_view("A\0B\tC\x7F", 6)), "A B C");
  EXPECT_EQ(FieldText("\r"), "");
  // Bytes above 7Fh fold to ASCII (UTF-8 first, else Windows-1252).
  EXPECT_EQ(FieldText("\xC3\x89t\xE9 \x80"), "Ete ?");
}

TEST(UlsShapes, FieldsOfAFixedShape) {
  struct Case {
    std::string field;
    FieldShape shape;
    bool ok;
  };
  // An empty field passes for a state, a ZIP code and a date, but not for a letter, so a row whose
  // letter field has been pushed aside is noticed. Blanks around a value are ignored, while lower
  // case is not accepted.
  const Case cases[] = {
      {"", FieldShape::kState, true},
      {"NE", FieldShape::kState, true},
      {" NE ", FieldShape::kState, true},
      {"N", FieldShape::kState, false},
      {"ne", FieldShape::kState, false},
      {"NEB", FieldShape::kState, false},
      {"", FieldShape::kZip, true},
      {"68501", FieldShape::kZip, true},
      {"685011234", FieldShape::kZip, true},
      {"68501-1234", FieldShape::kZip, true},
      {"6850", FieldShape::kZip, false},
      {"6850112", FieldShape::kZip, false},
      {"K1A 0B1", FieldShape::kZip, false},
      {"68501-12345", FieldShape::kZip, false},
      {"I", FieldShape::kLetter, true},
      {"", FieldShape::kLetter, false},
      {"IB", FieldShape::kLetter, false},
      {"1", FieldShape::kLetter, false},
      {"", FieldShape::kDate, true},
      {"01/31/2023", FieldShape::kDate, true},
      {"31/31/2023", FieldShape::kDate, true},  // the shape of a date; its sense is read later
      {"1/31/2023", FieldShape::kDate, false},
      {"01-31-2023", FieldShape::kDate, false},
      {"01/31/23", FieldShape::kDate, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HasShape(c.field, c.shape), c.ok) << "\"" << c.field << "\"";
}

// Splits as the reader does, n bars giving n + 1 fields. The views point into the caller's string,
// which must outlive them; CheckRow needs them to lie in one string, since it joins neighbours by
// address.
std::vector<std::string_view> SplitRow(std::string_view rest) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t bar = rest.find('|');
    fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) return fields;
    rest.remove_prefix(bar + 1);
  }
}

// A stray "|" in a free-text field: the row is repaired where exactly one
// join of two fields makes it pass, and reported as shifted otherwise.
TEST(UlsShapes, RowsShiftedByAStrayBar) {
  // Fields: 0 type, 1 id, 2 name, 3 first, 4 last, 5 street, 6 city,
  // 7 state, 8 zip, 9 kind; the street and the city are free text.
  const RowLayout layout = {
      {{7, FieldShape::kState}, {8, FieldShape::kZip}, {9, FieldShape::kLetter}}, {5, 6}, false};
  RowLayout cityOnly = layout;
  cityOnly.freeText = {6};
  // The EN layout, whose names settle which field held the "|".
  RowLayout en = {{{17, FieldShape::kState}, {18, FieldShape::kZip}, {23, FieldShape::kLetter}},
                  {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 19, 20, 21, 22},
                  true};
  struct Case {
    const RowLayout* layout;
    std::string row;
    RowState state;
    std::string after;  // the fields joined by "/", when not shifted
  };
  // The bar inside the entity name makes 31 fields out of 30. Joining at any of the fields 7 to 16
  // puts the state, ZIP code and letter back in place, so the shapes alone leave ten choices. Only
  // the join at 7 gives an entity name that holds both field 8 and field 10.
  const std::string hurd =
      "EN|2|||QB2BBB|L|L2|HURD |, GAIL E|GAIL|E|HURD|||||52527 849TH RD|LINCOLN|NE|68501||||"
      "0001|I||||||";
  // The two shifted rows fail differently. With the bar in the street, joining at 5 and at 6 both
  // pass and no names decide between them. With "NEB" no field is to spare: ten fields less one is
  // under the ten that the checks need, so no join is tried.
  const Case cases[] = {
      {&layout, "EN|1|N|F|L|1 MAIN ST|LINCOLN|NE|68501|I", RowState::kGood,
       "EN/1/N/F/L/1 MAIN ST/LINCOLN/NE/68501/I"},
      {&layout, "EN|1|N|F|L|1 MAIN ST|LINCOLN|NE|68501|I|extra", RowState::kGood,
       "EN/1/N/F/L/1 MAIN ST/LINCOLN/NE/68501/I/extra"},
      // Where only the city is free text, only it can hold the "|".
      {&cityOnly, "EN|1|N|F|L|1 MAIN ST|LIN|COLN|NE|68501|I", RowState::kRepaired,
       "EN/1/N/F/L/1 MAIN ST/LIN|COLN/NE/68501/I"},
      // The street and the city are both free text: either may hold it.
      {&layout, "EN|1|N|F|L|1 MAIN | ST|LINCOLN|NE|68501|I", RowState::kShifted, ""},
      {&layout, "EN|1|N|F|L|1 MAIN ST|LINCOLN|NEB|68501|I", RowState::kShifted, ""},
      {&en, hurd, RowState::kRepaired, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> fields = SplitRow(c.row);
    EXPECT_EQ(CheckRow(*c.layout, &fields), c.state) << c.row;
    // The long row has no expected text here; its fields are checked one by one after the loop.
    if (c.state == RowState::kShifted || c.after.empty()) continue;
    std::string after;
    // Joining with "/" shows that a bar kept inside a repaired field is still there.
    for (std::string_view f : fields) after += (after.empty() ? "" : "/") + std::string(f);
    EXPECT_EQ(after, c.after);
  }
  std::vector<std::string_view> fields = SplitRow(hurd);
  ASSERT_EQ(CheckRow(en, &fields), RowState::kRepaired);
  ASSERT_EQ(fields.size(), 30u);
  EXPECT_EQ(fields[7], "HURD |, GAIL E");
  EXPECT_EQ(fields[8], "GAIL");
  EXPECT_EQ(fields[15], "52527 849TH RD");
  EXPECT_EQ(fields[17], "NE");
}

TEST(UlsCounts, KindAndCreationDate) {
  struct Case {
    std::string text;
    bool ok;
    UlsKind kind;
    Date created;
  };
  const std::string daily =
      "File Creation Date: Wed Sep  2 08:00:10 EDT 2026\r\n"
      "     819 /home/pubacc/scripts/licdayzipdata/AM.dat\r\n"
      "    3234 /home/pubacc/scripts/licdayzipdata/HS.dat\r\n"
      "    5812 total\r\n";
  // A date that does not exist is refused although its words are in place. "sometime" gives too
  // few words, yet the kind found in the path is still set.
  const Case cases[] = {
      {daily, true, UlsKind::kDaily, 20260902},
      {"File Creation Date: Sun Jan 11 12:01:02 EST 2026\n"
       "1670000 /home/pubacc/scripts/licweekzipdata/AM.dat\n",
       true, UlsKind::kWeekly, 20260111},
      {"File Creation Date: Mon Feb 30 08:00:10 EST 2026\n", false, UlsKind::kUnknown, 0},
      {"File Creation Date: sometime\n 1 /x/licdayzipdata/AM.dat\n", false, UlsKind::kDaily, 0},
      {"", false, UlsKind::kUnknown, 0},
  };
  for (const Case& c : cases) {
    UlsCounts counts;
    EXPECT_EQ(ParseCounts(c.text, &counts), c.ok) << c.text;
    EXPECT_EQ(counts.kind, c.kind) << c.text;
    EXPECT_EQ(counts.created, c.created) << c.text;
  }
}

// The same records read from a zip as from a folder; a broken zip is an
// error that names it.
TEST(UlsSources, ZipOrFolder) {
  TempDir dir;
  const std::string en = "EN|1|a|b\r\nEN|2|c|d\r\n";
  // The member's name differs in case from the one asked for below, so opening it also tests the
  // matching.
  testing::WriteZip(
      dir.File("l_amat.zip"),
      {{"en.DAT", en}, {"counts", testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false)}});
  UlsSource zip;
  std::string error;
  ASSERT_TRUE(OpenUlsSource(dir.File("l_amat.zip"), &zip, &error)) << error;
  EXPECT_TRUE(zip.haveCounts);
  EXPECT_EQ(zip.counts.kind, UlsKind::kWeekly);
  EXPECT_EQ(zip.counts.created, 20260111);
  EXPECT_TRUE(HasUlsMember(zip, "EN.dat"));
  EXPECT_FALSE(HasUlsMember(zip, "AM.dat"));
  EXPECT_TRUE(VerifyUlsSource(zip, &error)) << error;
  UlsFile file;
  ASSERT_TRUE(OpenUlsFile(zip, "EN.dat", "EN", 3, &file, &error)) << error;
  // The size is that of the inflated text, not of the bytes stored in the archive.
  EXPECT_EQ(file.size, en.size());
  std::vector<std::string> calls;
  bool got = false;
  while (NextUlsRecord(&file, &got, &error) && got) calls.push_back(FieldText(file.fields[1]));
  CloseUlsFile(&file);
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "2"}));
  // The same UlsFile is used again after being closed, and a missing member is reported with the
  // archive's path.
  EXPECT_FALSE(OpenUlsFile(zip, "AM.dat", "AM", 3, &file, &error));
  EXPECT_EQ(error, dir.File("l_amat.zip") + " holds no AM.dat");
  CloseUlsSource(&zip);

  // Cut short, or with a member's bytes changed.
  const std::string whole = testing::ReadFile(dir.File("l_amat.zip"));
  // A zip's directory stands at its end, so half of the file has none and is not recognized as an
  // archive.
  WriteFile(dir.File("short.zip"), whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(OpenUlsSource(dir.File("short.zip"), &zip, &error));
  EXPECT_EQ(error, dir.File("short.zip") +
                       " is neither a folder nor a whole zip file (Not a zip archive)");
  WriteFile(dir.File("none.zip"), "");
  EXPECT_FALSE(OpenUlsSource(dir.File("none.zip"), &zip, &error));
  // This one fails before libzip is asked, so the message carries the system's reason.
  EXPECT_FALSE(OpenUlsSource(dir.File("missing.zip"), &zip, &error));
  EXPECT_EQ(error, "cannot read " + dir.File("missing.zip") + ": No such file or directory");

  std::string stored;  // a member stored as it is, so that its bytes can be changed
  {
    int code = 0;
    zip_t* z = zip_open(dir.File("stored.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // The final 0 leaves the buffer with the caller. libzip reads it only at zip_close, so `en`
    // has to live until then.
    zip_source_t* source = zip_source_buffer(z, en.data(), en.size(), 0);
    const zip_int64_t index = zip_file_add(z, "EN.dat", source, 0);
    // Without compression the text lies in the archive as it is, where it can be found and
    // changed.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    ASSERT_EQ(zip_close(z), 0);
    stored = testing::ReadFile(dir.File("stored.zip"));
  }
  const std::size_t at = stored.find("EN|2|c");
  ASSERT_NE(at, std::string::npos);
  // Index 5 of "EN|2|c" is the "c". One letter replaces another, so lengths and offsets still
  // agree and only the checksum does not.
  stored[at + 5] = 'x';
  WriteFile(dir.File("stored.zip"), stored);
  // Opening succeeds because the consistency check compares headers and does not read the members'
  // data.
  ASSERT_TRUE(OpenUlsSource(dir.File("stored.zip"), &zip, &error)) << error;
  EXPECT_FALSE(VerifyUlsSource(zip, &error));
  EXPECT_EQ(error, dir.File("stored.zip") + ": EN.dat: CRC error");
  ASSERT_TRUE(OpenUlsFile(zip, "EN.dat", "EN", 3, &file, &error));
  // The loop ends when NextUlsRecord returns false. The reader therefore meets the bad checksum by
  // itself, even where VerifyUlsSource was not called first.
  while (NextUlsRecord(&file, &got, &error) && got) {
  }
  EXPECT_EQ(error, "cannot read " + dir.File("stored.zip") + ": EN.dat: CRC error");
  CloseUlsFile(&file);
  CloseUlsSource(&zip);
}

}  // namespace
}  // namespace samd
