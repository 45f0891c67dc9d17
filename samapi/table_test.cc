/*
 * Builds small answer tables with TableBuilder, compares their bytes with the format and reads
 * them back through TableReader. The tests that need a sound table start from the same sample of
 * three calls and one county, so offsets and counts worked out for one hold for the others.
 * Failures are produced by swapping functions in the platform's operations, which are global; the
 * fixture puts them back after each test. Damaged input is made by writing altered bytes to a
 * second file and opening that.
 */
#include "samapi/table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "common/text.h"
#include "platform/platform.h"
#include "testing/testing.h"

namespace samapi {
namespace {

using kestro::Platform;
using kestro::RestoreLinuxPlatform;
using kestro::testing::ReadFile;
using kestro::testing::TempDir;
using kestro::testing::WriteFile;

// Fills the record with the call and then dots up to kRecordSize. The ZIP overwrites five bytes
// with five, so the length the builder insists on does not change. `previous` goes into its own
// field and not into the record, which lets a test rebuild the expected record from the call
// alone.
TableCall Licensed(const std::string& call, const std::string& previous = "") {
  TableCall c;
  c.call = call;
  c.licensed = true;
  c.record = call + std::string(kRecordSize - call.size(), '.');
  c.record.replace(kZipField.Offset(), 5, "02134");
  c.previous = previous;
  return c;
}

TableCall Link(const std::string& call, const std::string& newCall) {
  TableCall c;
  c.call = call;
  c.newCall = newCall;
  return c;
}

// A small table: two licensed calls, an old call linking to one, a county.
bool BuildSample(int fd, std::string* error, TableBuilder* out = nullptr) {
  TableBuilder b(fd);
  // The order matters: Q1ABC, Q1OLD, Q2XYZ ascend by byte, and the county follows the last call.
  // The chain stops at the first step that fails, so Error() tells of that step.
  const bool ok = b.AddCall(Licensed("Q1ABC", "Q1OLD")) && b.AddCall(Link("Q1OLD", "Q1ABC")) &&
                  b.AddCall(Licensed("Q2XYZ")) && b.AddCounty("02134", "SUFFOLK") &&
                  b.Finish(0x0B, "TABLE EDITN");
  *error = b.Error();
  // Copied after Finish, so the copy carries the final header CRC, digest and count. It also holds
  // the descriptor's number, which the caller closes, so it is good for its accessors and not for
  // adding more.
  if (out != nullptr) *out = b;
  return ok;
}

class TableTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a replaced write or pread cannot leak into the next test.
  void TearDown() override { RestoreLinuxPlatform(); }

  // Builds the sample table into `path` and returns its bytes.
  std::string WriteSample(const std::string& name, TableBuilder* builder = nullptr) {
    const std::string path = dir_.File(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_GE(fd, 0);
    std::string error;
    EXPECT_TRUE(BuildSample(fd, &error, builder)) << error;
    ::close(fd);
    return ReadFile(path);
  }
  // The descriptor is meant to be handed to TableReader::Open, which then owns it, also when the
  // table is refused.
  int OpenRead(const std::string& name) {
    return ::open(dir_.File(name).c_str(), O_RDONLY | O_CLOEXEC);
  }

  TempDir dir_;
};

// The header as the format describes it, byte for byte.
TEST_F(TableTest, HeaderLaidOutAsDocumented) {
  // TableBuilder has no default constructor; -1 is a placeholder that WriteSample assigns over.
  TableBuilder builder(-1);
  const std::string bytes = WriteSample("t.table", &builder);
  ASSERT_GE(bytes.size(), kTableHeaderSize);
  const char* h = bytes.data();
  // The length is given so that the closing zero byte is compared too; without it the string would
  // end at seven bytes.
  EXPECT_EQ(bytes.substr(0, 8), std::string("KSAMTAB\0", 8));
  EXPECT_EQ(kestro::LittleEndian(h + 8, 4), kTableVersion);
  EXPECT_EQ(kestro::LittleEndian(h + 12, 4), 1u);  // call index blocks
  EXPECT_EQ(kestro::LittleEndian(h + 16, 4), 3u);  // call entries
  EXPECT_EQ(kestro::LittleEndian(h + 20, 4), 1u);  // county index blocks
  EXPECT_EQ(kestro::LittleEndian(h + 24, 4), 1u);  // county entries
  EXPECT_EQ(static_cast<unsigned char>(h[28]), 0x0Bu);
  EXPECT_EQ(bytes.substr(29, 11), "TABLE EDITN");
  // 64 + 3 * 148 = 508. The county entry takes 1 + 5 + 2 + 7 + 4 = 19 bytes, so the call index
  // starts at 527, and two 64-byte blocks end the file at 655.
  const std::uint64_t countyEntries = kTableHeaderSize + 3 * kTableEntrySize;
  // The county entry: ZIP length, ZIP, name length, name, CRC-32.
  const std::string county = bytes.substr(countyEntries, 1 + 5 + 2 + 7 + 4);
  // The ZIP's length is one byte, the name's length two in little-endian order: 7 is stored as 07
  // 00.
  EXPECT_EQ(county.substr(0, 15),
            std::string(1, 5) + "02134" + std::string("\x07\0", 2) + "SUFFOLK");
  EXPECT_EQ(kestro::LittleEndian(county.data() + 15, 4), kestro::Crc32(county.data(), 15));
  const std::uint64_t callIndex = countyEntries + 1 + 5 + 2 + 7 + 4;
  EXPECT_EQ(kestro::LittleEndian(h + 40, 8), callIndex);
  EXPECT_EQ(kestro::LittleEndian(h + 48, 8), bytes.size());
  EXPECT_EQ(bytes.size(), callIndex + 2 * std::uint64_t{64});  // two index blocks
  EXPECT_EQ(kestro::LittleEndian(h + 56, 4), 0u);
  // The CRC fills the header's last four bytes and covers the 60 before it, so it does not cover
  // itself.
  EXPECT_EQ(kestro::LittleEndian(h + 60, 4), kestro::Crc32(h, 60));
  EXPECT_EQ(builder.HeaderCrc(), kestro::Crc32(h, 60));
  EXPECT_EQ(builder.CallCount(), 3u);
  // An entry: the call padded, its kind, its record, previous and new
  // calls, three zero bytes and its CRC-32.
  const std::string first = bytes.substr(kTableHeaderSize, kTableEntrySize);
  // A five-letter call gets one space to fill its six bytes; the kind, 1 for a licensed call, is
  // the seventh.
  EXPECT_EQ(first.substr(0, 7), std::string("Q1ABC \x01", 7));
  EXPECT_EQ(first.substr(7, 5), "Q1ABC");
  // Two six-byte fields checked together: the previous call at 129 and the new call at 135, blank
  // here.
  EXPECT_EQ(first.substr(129, 12), "Q1OLD       ");
  EXPECT_EQ(first.substr(141, 3), std::string(3, '\0'));
  EXPECT_EQ(kestro::LittleEndian(first.data() + 144, 4), kestro::Crc32(first.data(), 144));
  // The second entry starts at 64 + 148 = 212. A link has kind 0 and a record of spaces, and its
  // target stands in the second six-byte field, the mirror of the licensed entry above.
  const std::string link = bytes.substr(kTableHeaderSize + kTableEntrySize, kTableEntrySize);
  EXPECT_EQ(link.substr(0, 7), std::string("Q1OLD \x00", 7));
  EXPECT_EQ(link.substr(7, kRecordSize), std::string(kRecordSize, ' '));
  EXPECT_EQ(link.substr(129, 12), "      Q1ABC ");
}

TEST_F(TableTest, ReadsBackWhatWasBuilt) {
  TableBuilder builder(-1);
  WriteSample("t.table", &builder);
  TableReader table;
  ASSERT_TRUE(table.Open(OpenRead("t.table")));
  EXPECT_EQ(table.Features(), 0x0B);
  EXPECT_EQ(table.Edition(), "TABLE EDITN");
  EXPECT_EQ(table.CallCount(), 3u);
  EXPECT_EQ(table.HeaderCrc(), builder.HeaderCrc());
  struct Case {
    std::string call;
    bool found, licensed;
    std::string previous, newCall;
  };
  // The misses are a prefix of a stored call, a lower-case spelling and a seven-byte name. Each
  // must come back as a successful lookup that found nothing, not as a failure that breaks the
  // reader.
  const Case cases[] = {
      {"Q1ABC", true, true, "Q1OLD", ""}, {"Q1OLD", true, false, "", "Q1ABC"},
      {"Q2XYZ", true, true, "", ""},      {"Q1AB", false, false, "", ""},
      {"q1abc", false, false, "", ""},    {"Q1ABCDE", false, false, "", ""},
  };
  for (const Case& c : cases) {
    TableCall entry;
    // Starts out true so that a miss has to clear it.
    bool found = true;
    ASSERT_TRUE(table.FindCall(c.call, &entry, &found)) << c.call;
    EXPECT_EQ(found, c.found) << c.call;
    if (!found) continue;
    EXPECT_EQ(entry.licensed, c.licensed) << c.call;
    EXPECT_EQ(entry.previous, c.previous) << c.call;
    EXPECT_EQ(entry.newCall, c.newCall) << c.call;
    EXPECT_EQ(entry.record, c.licensed ? Licensed(c.call).record : "") << c.call;
  }
  std::string county;
  ASSERT_TRUE(table.FindCounty("02134", &county));
  EXPECT_EQ(county, "SUFFOLK");
  // `county` still holds SUFFOLK from the lookup before, so the empty result shows that an unknown
  // ZIP clears the string.
  ASSERT_TRUE(table.FindCounty("02135", &county));
  EXPECT_EQ(county, "");
  std::vector<std::string> calls;
  std::uint64_t digest = 0;
  ASSERT_TRUE(table.EachEntry(
      [&](const char* entry) {
        // The bytes are those of the file, so the calls arrive padded to six, with the space the
        // expected list shows.
        calls.emplace_back(entry, 6);
        return true;
      },
      &digest));
  EXPECT_EQ(calls, (std::vector<std::string>{"Q1ABC ", "Q1OLD ", "Q2XYZ "}));
  EXPECT_EQ(digest, builder.EntryDigest());
  EXPECT_FALSE(table.Broken());
}

// What the builder refuses, and the error it gives.
TEST_F(TableTest, BuilderRefusesWhatTheFormatCannotHold) {
  struct Case {
    const char* what;
    std::vector<TableCall> calls;
    std::string zip;
    std::string error;
  };
  // One byte short of kRecordSize, with a valid call, so the record's length is the one reason to
  // refuse it.
  TableCall shortRecord = Licensed("Q1AAA");
  shortRecord.record.pop_back();
  const Case cases[] = {
      {"out of order",
       {Licensed("Q1BBB"), Licensed("Q1AAA")},
       "",
       "the answer table cannot hold the call Q1AAA"},
      {"twice",
       {Licensed("Q1AAA"), Licensed("Q1AAA")},
       "",
       "the answer table cannot hold the call Q1AAA"},
      {"no call sign", {Licensed("q1aaa")}, "", "the answer table cannot hold the call q1aaa"},
      {"too long", {Licensed("Q1AAAAA")}, "", "the answer table cannot hold the call Q1AAAAA"},
      {"short record", {shortRecord}, "", "the answer table cannot hold the call Q1AAA"},
      {"long previous",
       {Licensed("Q1AAA", "Q1OLDER")},
       "",
       "the answer table cannot hold the call Q1AAA"},
      {"long ZIP", {}, "021345", "the answer table cannot hold the county of 021345"},
      {"empty ZIP", {}, "", "the answer table cannot hold the county of "},
  };
  // A case with calls tests AddCall; one without tests AddCounty with its ZIP. The file name is
  // reused, so O_TRUNC gives each builder the empty file it requires.
  for (const Case& c : cases) {
    const int fd =
        ::open(dir_.File("refused").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    TableBuilder b(fd);
    bool ok = true;
    // Stops at the first refusal, which leaves the error of that call to compare.
    for (const TableCall& call : c.calls) ok = ok && b.AddCall(call);
    if (c.calls.empty()) ok = b.AddCounty(c.zip, "NAME");
    EXPECT_FALSE(ok && b.Finish(0, "")) << c.what;
    EXPECT_EQ(b.Error(), c.error) << c.what;
    // Once refused, nothing more is taken.
    EXPECT_FALSE(b.AddCall(Licensed("Q9ZZZ"))) << c.what;
    EXPECT_FALSE(b.Finish(0, "")) << c.what;
    ::close(fd);
  }
  // A call after the counties.
  TableBuilder b(-1);
  // Nothing can be written to descriptor -1, so this succeeds because a small entry waits in the
  // builder's pending bytes.
  ASSERT_TRUE(b.AddCounty("02134", "SUFFOLK"));
  EXPECT_FALSE(b.AddCall(Licensed("Q1AAA")));
  EXPECT_EQ(b.Error(), "the answer table cannot hold the call Q1AAA");
}

// The builder writes only through the platform: short writes are taken up,
// and a failed write or pwrite is the builder's error.
std::size_t g_writes = 0;
// Accepts at most one byte a call, which makes the builder come back for the rest each time.
ssize_t OneByteWrite(int fd, const void* buf, size_t n) {
  ++g_writes;
  return ::write(fd, buf, n == 0 ? 0 : 1);
}
ssize_t FullDiskWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
// Returns 0 and leaves errno alone, so the builder has no system error to report and needs a
// message of its own.
ssize_t NothingWritten(int, const void*, size_t) { return 0; }
ssize_t FailedPwrite(int, const void*, size_t, off_t) {
  errno = EIO;
  return -1;
}
// Reports half the bytes as written. For the header this must be an error, whereas a short write
// is continued.
ssize_t ShortPwrite(int fd, const void* buf, size_t n, off_t offset) {
  return ::pwrite(fd, buf, n / 2, offset);
}

TEST_F(TableTest, BuilderWritesThroughThePlatform) {
  const std::string good = WriteSample("good.table");
  g_writes = 0;
  Platform().write = OneByteWrite;
  EXPECT_EQ(WriteSample("slow.table"), good);
  // One call per byte, 655 for the sample. The header's 64 bytes are among them, so its space goes
  // out through write before pwrite fills it in.
  EXPECT_EQ(g_writes, good.size());
  RestoreLinuxPlatform();

  struct Case {
    const char* what;
    ssize_t (*write)(int, const void*, size_t);
    ssize_t (*pwrite)(int, const void*, size_t, off_t);
    std::string error;
  };
  const Case cases[] = {
      {"full disk", FullDiskWrite, nullptr,
       "cannot write the answer table: No space left on device"},
      {"nothing written", NothingWritten, nullptr,
       "cannot write the answer table: nothing written"},
      {"header fails", nullptr, FailedPwrite, "cannot write the answer table: Input/output error"},
      {"header short", nullptr, ShortPwrite, "cannot write the answer table: "},
  };
  for (const Case& c : cases) {
    // Undoes the case before, so that one function fails at a time.
    RestoreLinuxPlatform();
    if (c.write != nullptr) Platform().write = c.write;
    if (c.pwrite != nullptr) Platform().pwrite = c.pwrite;
    const int fd =
        ::open(dir_.File("failed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string error;
    // A short pwrite sets no errno; clearing it keeps a stale value out of the message.
    errno = 0;
    EXPECT_FALSE(BuildSample(fd, &error)) << c.what;
    // Compares the beginning alone, since the "header short" case leaves open what follows the
    // colon.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what;
    ::close(fd);
  }
}

// Descriptor numbers are reused, so a closed one has to be checked before anything else is opened,
// or the answer may be about another file.
bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A reader closes its descriptor when it goes, and copies share it until
// the last of them goes.
TEST_F(TableTest, ReaderOwnsItsDescriptor) {
  WriteSample("t.table");
  const int fd = OpenRead("t.table");
  ASSERT_GE(fd, 0);
  {
    TableReader table;
    ASSERT_TRUE(table.Open(fd));
    EXPECT_EQ(table.Descriptor(), fd);
    TableReader copy = table;
    table.Close();
    EXPECT_FALSE(table.IsOpen());
    EXPECT_EQ(table.Descriptor(), -1);
    EXPECT_TRUE(DescriptorOpen(fd));
    TableCall entry;
    bool found = false;
    EXPECT_TRUE(copy.FindCall("Q2XYZ", &entry, &found) && found);
    // A closed reader answers nothing.
    EXPECT_FALSE(table.FindCall("Q2XYZ", &entry, &found));
    // The copy's lookup left `found` true, so this shows that a closed reader sets it to false as
    // well as failing.
    EXPECT_FALSE(found);
  }
  EXPECT_FALSE(DescriptorOpen(fd));
  // One that does not check out is closed at once.
  WriteFile(dir_.File("bad.table"), "not a table");
  const int bad = OpenRead("bad.table");
  ASSERT_GE(bad, 0);
  TableReader table;
  EXPECT_FALSE(table.Open(bad));
  EXPECT_FALSE(table.IsOpen());
  EXPECT_FALSE(DescriptorOpen(bad));
  // Opening anew closes the file open before.
  const int first = OpenRead("t.table");
  ASSERT_TRUE(table.Open(first));
  // The argument is opened before Open closes the old file, so the new descriptor cannot take the
  // number of `first`, and the check after it is sound.
  ASSERT_TRUE(table.Open(OpenRead("t.table")));
  EXPECT_FALSE(DescriptorOpen(first));
}

// A copy finds a damaged entry for itself: the other copy is not broken by
// it and goes on answering from the entries that check out.
int g_preads = 0;
ssize_t CountedPread(int fd, void* buf, size_t n, off_t offset) {
  ++g_preads;
  return ::pread(fd, buf, n, offset);
}

// A run asks about one call and its county several times (the record, its
// county, the old call): what was read for the first asking serves the
// others, and each answer is what it is alone.
TEST_F(TableTest, RepeatedRequestsReadTheTableOnce) {
  WriteSample("t.table");
  TableReader table;
  ASSERT_TRUE(table.Open(OpenRead("t.table")));
  // Swapped in after Open, so reading the header is not counted.
  Platform().pread = CountedPread;
  g_preads = 0;
  TableCall entry;
  bool found = false;
  std::string county;
  ASSERT_TRUE(table.FindCall("Q1ABC", &entry, &found) && found);
  ASSERT_TRUE(table.FindCounty("02134", &county));
  EXPECT_EQ(county, "SUFFOLK");
  const int first = g_preads;
  // Shows that reads do go through the platform; otherwise the equal counts below would prove
  // nothing.
  EXPECT_GT(first, 0);
  // Alternates county and call on purpose: the two probe different index blocks, and both must
  // stay remembered for the count to stand still.
  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(table.FindCounty("02134", &county));
    EXPECT_EQ(county, "SUFFOLK");
    ASSERT_TRUE(table.FindCall("Q1ABC", &entry, &found) && found);
    EXPECT_EQ(entry.previous, "Q1OLD");
  }
  EXPECT_EQ(g_preads, first);
  // Another ZIP is looked up afresh, and the first is still known after it.
  ASSERT_TRUE(table.FindCounty("02135", &county));
  EXPECT_EQ(county, "");
  ASSERT_TRUE(table.FindCounty("02134", &county));
  EXPECT_EQ(county, "SUFFOLK");
  ASSERT_TRUE(table.FindCall("Q2XYZ", &entry, &found) && found);
  // `entry` still carries Q1OLD from Q1ABC, so the lookup must empty the field and must not answer
  // from the entry remembered last.
  EXPECT_EQ(entry.previous, "");
  EXPECT_FALSE(table.Broken());
}

TEST_F(TableTest, CopiesAreBrokenEachByItsOwnReads) {
  std::string bytes = WriteSample("t.table");
  // Byte 64 + 2 * 148 + 20 = 380 lies inside the record. One flipped bit makes the entry's CRC-32
  // wrong, while the header, whose CRC does not cover entries, still checks out and Open succeeds.
  bytes[kTableHeaderSize + 2 * kTableEntrySize + 20] ^= 1;  // Q2XYZ's entry
  WriteFile(dir_.File("damaged.table"), bytes);
  TableReader table;
  ASSERT_TRUE(table.Open(OpenRead("damaged.table")));
  // Copied before the bad entry is met, so both readers start unbroken over one descriptor.
  TableReader copy = table;
  TableCall entry;
  bool found = false;
  EXPECT_FALSE(table.FindCall("Q2XYZ", &entry, &found));
  EXPECT_TRUE(table.Broken());
  // Q1ABC's entry is sound, but a broken reader refuses it all the same; the copy below still
  // answers it.
  EXPECT_FALSE(table.FindCall("Q1ABC", &entry, &found));
  EXPECT_FALSE(copy.Broken());
  EXPECT_TRUE(copy.FindCall("Q1ABC", &entry, &found) && found);
  EXPECT_EQ(entry.previous, "Q1OLD");
}

}  // namespace
}  // namespace samapi
