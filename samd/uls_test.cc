#include "samd/uls.h"

#include <gtest/gtest.h>

#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::TempDir;
using testing::WriteFile;

struct Read {
  bool ok = false;
  std::string error;
  std::vector<std::vector<std::string>> records;  // fields, as FieldText
  std::vector<std::uint64_t> lines;
  UlsFile file;
};

Read ReadAllOf(const std::string& content, std::size_t minFields = 3) {
  TempDir dir;
  WriteFile(dir.File("EN.dat"), content);
  Read r;
  if (!OpenUlsFile(dir.File("EN.dat"), "EN.dat", "EN", minFields, &r.file, &r.error)) return r;
  for (;;) {
    bool got = false;
    if (!NextUlsRecord(&r.file, &got, &r.error)) {
      CloseUlsFile(&r.file);
      return r;
    }
    if (!got) break;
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
  const Read r = ReadAllOf("EN|1|a\r\nEN|2|b|extra|more\nEN|3|c");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0], (Fields{"EN", "1", "a"}));
  EXPECT_EQ(r.records[1], (Fields{"EN", "2", "b", "extra", "more"}));
  EXPECT_EQ(r.records[2], (Fields{"EN", "3", "c"}));
  EXPECT_EQ(r.lines, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(UlsReader, MalformedAndEmptyLinesAreCountedAndSkipped) {
  const Read r = ReadAllOf("EN|1\r\n\r\nEN|2|b\r\nEN\r\n\nEN|3|c|\r\n");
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

TEST(UlsReader, UnexpectedShapesNameTheFileAndLine) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"EN|1|a|b\r\nAM|2|x|y\r\n", "EN.dat line 2: a record of type AM in a file of EN records"},
      {"zip,county\n00011,Foo\n",
       "EN.dat line 1: not a EN record (is this a "
       "ULS EN file?)"},
      {"EN|1|a\nmore\nmore\nmore\nmore\n",
       "EN.dat line 5: not a EN record (is this a ULS EN file?)"},
      {"EN|1|a\n" + std::string(70000, 'x') + "\n",
       "EN.dat line 2: a line longer than 65536 bytes (not a ULS file?)"},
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
  std::string content;
  for (int i = 0; i < 40000; ++i)
    content += "EN|" + std::to_string(i) + "|" + std::string(i % 97, 'n') + "\r\n";
  const Read r = ReadAllOf(content);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.records.size(), 40000u);
  for (int i = 0; i < 40000; i += 997) {
    EXPECT_EQ(r.records[i][1], std::to_string(i));
    EXPECT_EQ(r.records[i][2], std::string(i % 97, 'n'));
  }
  EXPECT_EQ(r.file.consumed, content.size());
}

// Files of any bytes give records or a clear error, never more.
TEST(UlsReader, AnyBytesAreSafe) {
  std::uint32_t seed = 99;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const char alphabet[] = "EN|\r\n \0x9AM";
  for (int i = 0; i < 300; ++i) {
    std::string content = i % 2 ? "EN|" : "";
    const std::size_t n = next() % 3000;
    for (std::size_t k = 0; k < n; ++k)
      content.push_back(i % 3 ? alphabet[next() % (sizeof alphabet - 1)]
                              : static_cast<char>(next()));
    const Read r = ReadAllOf(content);
    if (!r.ok) {
      EXPECT_EQ(r.error.rfind("EN.dat line ", 0), 0u) << r.error;
      continue;
    }
    for (const auto& fields : r.records) EXPECT_GE(fields.size(), 3u);
  }
}

TEST(UlsReader, FieldText) {
  EXPECT_EQ(FieldText("  A B  "), "A B");
  EXPECT_EQ(FieldText(std::string_view("A\0B\tC\x7F", 6)), "A B C");
  EXPECT_EQ(FieldText("\r"), "");
  EXPECT_EQ(FieldText("\xC3\xA9t\xE9"), "\xC3\xA9t\xE9");
}

}  // namespace
}  // namespace samd
