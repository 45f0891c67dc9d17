#include "kestro/sam/sam_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/sam_standin.h"
#include "testing/testing.h"

namespace kestro {
namespace {

using testing::SamClientEnvironment;
using testing::SamFrame;
using testing::SamStandIn;
using testing::SamStandInTable;

// The stand-in answers "ok" on the socket; the table answers from its
// data. So each exchange shows which one answered.
bool SocketMark(SamFrame* f) {
  f->answerAx = f->ax;
  f->answer.replace(0, std::min<std::size_t>(2, f->answer.size()),
                    std::string("ok").substr(0, f->answer.size()));
  return true;
}

SamStandInTable TableData() {
  SamStandInTable t;
  t.edition = "TABLE EDITN";
  t.featureByte = 0x0B;
  t.records["Q1ABC"] = testing::SamRecordReply(testing::SampleSamRecord("Q1ABC"));
  t.oldCalls["Q1ABC"] = "Q1OLD";
  t.newCalls["Q1OLD"] = "Q1ABC";
  t.counties["02134"] = {0, "SUFFOLK"};
  return t;
}

class SamTableRunTest : public ::testing::Test {
 protected:
  SamTableRunTest() : env_({{"SAMAPI_DIR", sam_.dir}}) {
    sam_.SetHandler(SocketMark);
    sam_.KeepConnections(true);
  }

  std::string Status() {
    std::uint16_t ax = 0x9901;
    std::string buffer(20, ' ');
    SamTableOrSocketInterrupt(&ax, "\x03", &buffer);
    return buffer;
  }
  std::string Record(const std::string& call) {
    std::uint16_t ax = 0x9901;
    std::string buffer(600, ' ');
    SamTableOrSocketInterrupt(&ax, std::string("\x04\0\0\0\0?", 6) + call + '\0', &buffer);
    return buffer;
  }
  std::string Path() const { return sam_.dir + "/samapi-99.table"; }

  SamStandIn sam_;
  SamClientEnvironment env_;
  const std::string fromTable_ = std::string("\0  TABLE EDITN", 14) + std::string(6, ' ');
  const std::string fromSocket_ = "ok" + std::string(18, ' ');
};

TEST_F(SamTableRunTest, TrustedTableAnswersEveryExchangeInProcess) {
  testing::WriteSamAnswerTable(Path(), TableData());
  EXPECT_EQ(Status(), fromTable_);
  EXPECT_EQ(Record("q1abc").substr(40, 12), "Q1ABC  G SMI");
  EXPECT_EQ(Record("Q1ZZZ"), std::string(600, ' '));
  std::uint16_t ax = 0x9900;
  std::string none;
  SamTableOrSocketInterrupt(&ax, "", &none);
  EXPECT_EQ(ax, 0x9901);
  EXPECT_EQ(sam_.Connections(), 0);
}

TEST_F(SamTableRunTest, WithoutATableTheSocketAnswers) {
  EXPECT_EQ(Status(), fromSocket_);
  EXPECT_EQ(Status(), fromSocket_);
  EXPECT_EQ(sam_.Connections(), 1);
}

TEST_F(SamTableRunTest, UntrustedTableIsPassedOverForTheSocket) {
  testing::WriteSamAnswerTable(Path(), TableData());
  // Group- or other-writable file.
  for (const mode_t mode : {0664, 0646, 0666}) {
    ASSERT_EQ(::chmod(Path().c_str(), mode), 0);
    ResetSamTransport();
    EXPECT_EQ(Status(), fromSocket_) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(Path().c_str(), 0644), 0);
  ResetSamTransport();
  EXPECT_EQ(Status(), fromTable_);
}

bool NoSuchUser(const char*, uid_t*) { return false; }
int ForeignOwnerFstat(int fd, struct stat* st) {
  const int result = ::fstat(fd, st);
  st->st_uid = 4243;
  return result;
}

TEST_F(SamTableRunTest, TableOfAnotherUserIsPassedOver) {
  testing::WriteSamAnswerTable(Path(), TableData());
  // The file as opened is another user's: checked on the descriptor.
  Platform().fstat = ForeignOwnerFstat;
  Platform().userId = NoSuchUser;
  ResetSamTransport();
  EXPECT_EQ(Status(), fromSocket_);
}

int g_lookups = 0;
bool SamdIs4243(const char* name, uid_t* uid) {
  ++g_lookups;
  *uid = 4243;
  return std::string(name) == "samd";
}
// Every directory samd's, but a sticky one (/tmp) stays root's.
int SamdOwnedLstat(const char* path, struct stat* st) {
  const int result = ::lstat(path, st);
  if ((st->st_mode & S_ISVTX) == 0) st->st_uid = 4243;
  return result;
}

// Everything on the path belongs to the user samd runs as: trusted, with
// one look at the user database for the whole path.
TEST_F(SamTableRunTest, SamdsOwnFilesAreTrustedWithOneUserLookup) {
  testing::WriteSamAnswerTable(Path(), TableData());
  Platform().fstat = ForeignOwnerFstat;
  Platform().lstat = SamdOwnedLstat;
  Platform().userId = SamdIs4243;
  g_lookups = 0;
  ResetSamTransport();
  EXPECT_EQ(Status(), fromTable_);
  EXPECT_EQ(g_lookups, 1);
}

TEST_F(SamTableRunTest, LinkIsFollowedOnlyIntoTrustedDirectories) {
  testing::TempDir elsewhere;
  const std::string data = elsewhere.File("data");
  testing::MakeDirectory(data, 0755);
  testing::WriteSamAnswerTable(data + "/sam.db.table", TableData());
  ASSERT_EQ(::symlink((data + "/sam.db.table").c_str(), Path().c_str()), 0);
  EXPECT_EQ(Status(), fromTable_);
  // The target's directory becomes writable by others: passed over.
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ResetSamTransport();
  EXPECT_EQ(Status(), fromSocket_);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ResetSamTransport();
  EXPECT_EQ(Status(), fromTable_);
  // A directory above it too.
  ASSERT_EQ(::chmod(elsewhere.path.c_str(), 0770), 0);
  ResetSamTransport();
  EXPECT_EQ(Status(), fromSocket_);
  ASSERT_EQ(::chmod(elsewhere.path.c_str(), 0700), 0);
  // Every directory that holds a link on the way counts as well: one inside
  // SAMAPI_DIR (named by a relative link), and one that holds a link to a
  // directory.
  const std::string sub = sam_.dir + "/sub", open = elsewhere.File("open");
  testing::MakeDirectory(sub, 0755);
  testing::MakeDirectory(open, 0755);
  ASSERT_EQ(::symlink((data + "/sam.db.table").c_str(), (sub + "/inner").c_str()), 0);
  ASSERT_EQ(::symlink(data.c_str(), (open + "/data").c_str()), 0);
  for (const std::string& target : {std::string("sub/inner"), open + "/data/sam.db.table"}) {
    const std::string holder = target[0] == '/' ? open : sub;
    ASSERT_EQ(::unlink(Path().c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), Path().c_str()), 0);
    ResetSamTransport();
    EXPECT_EQ(Status(), fromTable_) << target;
    for (const mode_t mode : {0775, 0757}) {
      ASSERT_EQ(::chmod(holder.c_str(), mode), 0);
      ResetSamTransport();
      EXPECT_EQ(Status(), fromSocket_) << target << " " << std::oct << mode;
    }
    ASSERT_EQ(::chmod(holder.c_str(), 0755), 0);
  }
  // A dangling link is no table.
  ASSERT_EQ(::unlink((data + "/sam.db.table").c_str()), 0);
  ResetSamTransport();
  EXPECT_EQ(Status(), fromSocket_);
}

// A link whose target runs back through the directories walked to the link
// (absolutely, by "..", by "."): each directory is judged wherever it holds
// the next name.
TEST_F(SamTableRunTest, LinkBackThroughTheWalkedDirectoriesIsJudgedAtEachStep) {
  const std::string data = sam_.dir + "/data";
  testing::MakeDirectory(data, 0755);
  testing::WriteSamAnswerTable(data + "/sam.db.table", TableData());
  const std::string name = sam_.dir.substr(sam_.dir.rfind('/') + 1);
  for (const std::string& target : {data + "/sam.db.table", "../" + name + "/data/sam.db.table",
                                    std::string("./data/../data/./sam.db.table")}) {
    ::unlink(Path().c_str());
    ASSERT_EQ(::symlink(target.c_str(), Path().c_str()), 0);
    ResetSamTransport();
    EXPECT_EQ(Status(), fromTable_) << target;
    ASSERT_EQ(::chmod(data.c_str(), 0757), 0);
    ResetSamTransport();
    EXPECT_EQ(Status(), fromSocket_) << target;
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  }
}

TEST_F(SamTableRunTest, FifoOrDirectoryInItsPlaceIsNoTable) {
  ASSERT_EQ(::mkfifo(Path().c_str(), 0644), 0);
  EXPECT_EQ(Status(), fromSocket_);  // at once: nothing waits on the FIFO
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  testing::MakeDirectory(Path(), 0755);
  ResetSamTransport();
  EXPECT_EQ(Status(), fromSocket_);
}

TEST_F(SamTableRunTest, TableThatDoesNotCheckOutLeavesTheRunWithoutSam) {
  testing::WriteSamAnswerTable(Path(), TableData());
  const std::string good = testing::ReadFile(Path());
  std::string otherVersion = good;
  otherVersion[8] = 9;
  std::string damagedHeader = good;
  damagedHeader[30] ^= 1;
  for (const std::string& bytes : {good.substr(0, good.size() - 1), good.substr(0, 10),
                                   std::string(), otherVersion, damagedHeader}) {
    testing::WriteFile(Path(), bytes);
    ResetSamTransport();
    EXPECT_EQ(Status(), std::string(20, ' '));
    EXPECT_EQ(Record("Q1ABC"), std::string(600, ' '));
  }
  EXPECT_EQ(sam_.Connections(), 0);
  // A damaged entry is found out when it is read: from then on the run has
  // no SAM answers.
  std::string damagedEntry = good;
  damagedEntry[samapi::kTableHeaderSize + 20] ^= 1;
  testing::WriteFile(Path(), damagedEntry);
  ResetSamTransport();
  EXPECT_EQ(Status(), fromTable_);
  EXPECT_EQ(Record("Q1ABC"), std::string(600, ' '));
  EXPECT_EQ(Status(), std::string(20, ' '));
  EXPECT_EQ(sam_.Connections(), 0);
}

TEST_F(SamTableRunTest, TableRenamedInWhileOpenKeepsTheRunConsistent) {
  testing::WriteSamAnswerTable(Path(), TableData());
  const std::string before = Record("Q1ABC");
  SamStandInTable next = TableData();
  next.edition = "NEXT EDITIO";
  next.records["Q1ABC"] =
      testing::SamRecordReply(testing::SampleSamRecord("Q1ABC")).replace(49, 5, "JONES");
  testing::WriteSamAnswerTable(Path() + ".new", next);
  ASSERT_EQ(std::rename((Path() + ".new").c_str(), Path().c_str()), 0);
  EXPECT_EQ(Status(), fromTable_);
  EXPECT_EQ(Record("Q1ABC"), before);
  // The next run reads the new one.
  ResetSamTransport();
  EXPECT_EQ(Status().substr(3, 11), "NEXT EDITIO");
  EXPECT_EQ(Record("Q1ABC").substr(49, 5), "JONES");
}

}  // namespace
}  // namespace kestro
