/*
 * Checks the message table, the errno mapping and the exact bytes that a failing run leaves on the
 * console and in ERROR.LOG. The fixture moves into a temporary directory and swaps the platform's
 * console output for a buffer; single tests also replace the terminal, cursor or open hooks. Some
 * tests call the handler directly, others drive a whole run through RunInProcess. The hooks are
 * global, so TearDown has to put the Linux ones back.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestro/errors/errors.h"
#include "platform/platform.h"
#include "testing/testing.h"

namespace kestro {
namespace {

std::string g_screen;
void Capture(const char* bytes, size_t n) { g_screen.append(bytes, n); }
bool Terminal() { return true; }
bool CursorAt24(int* row, int* column) {
  *row = 24;
  *column = 7;
  return true;
}

class ErrorHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp makes the test body be skipped, so the handler does not run in the
    // directory the tests were started from.
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(::chdir(dir_.path.c_str()), 0);
    Platform().consoleWrite = Capture;
    g_screen.clear();
  }
  void TearDown() override {
    RestoreLinuxPlatform();
    ASSERT_EQ(::chdir(cwd_), 0);
  }
  // Passes only if the handler leaves by throwing RunEnded, so it relies on EndRunsEndTheProcess
  // not having been called in this process; otherwise the test program itself would exit.
  void Handle(ProgramState& state, int number) {
    EXPECT_THROW(HandleRunTimeError(state, number), RunEnded);
  }
  testing::TempDir dir_;
  char cwd_[4096];
};

TEST(ErrorTable, TextsAndGaps) {
  EXPECT_EQ(ErrorText(53), "File NOT found");
  EXPECT_EQ(ErrorText(35), "Subprogram NOT defined");
  EXPECT_EQ(ErrorText(38), "Array NOT defined");
  EXPECT_EQ(ErrorText(1), "NEXT without FOR");
  EXPECT_EQ(ErrorText(88), "Database needs repair");
  int entries = 0;
  // Counts the texts over a range wider than the table, so an entry added or dropped without
  // changing the 63 below is noticed even if no line here names its number.
  for (int n = -5; n <= 200; ++n)
    if (!ErrorText(n).empty()) ++entries;
  EXPECT_EQ(entries, 63);
  for (int n : {0, -1, 15, 21, 22, 23, 28, 31, 32, 34, 36, 39, 41, 49, 60, 65, 66, 77, 79, 89})
    EXPECT_EQ(ErrorText(n), "") << n;
}

TEST(ErrorTable, ErrnoMapping) {
  struct Case {
    int err, number;
  } cases[] = {
      {ENOENT, 53}, {ENOTDIR, 76},      {ENOSPC, 61}, {EDQUOT, 61}, {EFBIG, 61},
      {EACCES, 70}, {EPERM, 70},        {EROFS, 70},  {EISDIR, 75}, {EMFILE, 67},
      {ENFILE, 67}, {ENAMETOOLONG, 64}, {EIO, 57},    {EBADF, 57},
  };
  // EIO and EBADF have no case of their own and show the default, 57.
  for (const Case& c : cases) EXPECT_EQ(ErrorNumberForErrno(c.err), c.number) << c.err;
}

TEST_F(ErrorHandler, LogEntryWithLastFile) {
  ProgramState state;
  state.LastFileOpened = "R17.OUT";
  Handle(state, 53);
  EXPECT_EQ(g_screen, "Execution Error # 53  File NOT found\r\n\a");
  EXPECT_EQ(testing::ReadFile(dir_.File("ERROR.LOG")),
            "*** Kestro *** Execution error # 53\r\nFile NOT found\r\n\r\n"
            "Last file opened R17.OUT\r\n" +
                std::string(66, '-') + "\r\n");
}

TEST_F(ErrorHandler, NumberWithoutEntryAndNoFile) {
  ProgramState state;
  // 21 lies in a gap of the table. The console line then ends in its two separating blanks, and
  // the log keeps an empty line where the text would stand.
  Handle(state, 21);
  EXPECT_EQ(g_screen, "Execution Error # 21  \r\n\a");
  EXPECT_EQ(testing::ReadFile(dir_.File("ERROR.LOG")),
            "*** Kestro *** Execution error # 21\r\n\r\n\r\n" + std::string(66, '-') + "\r\n");
}

TEST_F(ErrorHandler, EntriesAppend) {
  ProgramState state;
  Handle(state, 61);
  // The second entry appears only because the first call cleared its guard flag before it threw.
  // The number -3 also shows the format: the minus sign takes the place of the blank in "# 61".
  Handle(state, -3);
  EXPECT_EQ(testing::ReadFile(dir_.File("ERROR.LOG")),
            "*** Kestro *** Execution error # 61\r\nDisk full\r\n\r\n" + std::string(66, '-') +
                "\r\n*** Kestro *** Execution error #-3\r\n\r\n\r\n" + std::string(66, '-') +
                "\r\n");
}

TEST_F(ErrorHandler, TerminalGetsClearedScreenAndCursorBack) {
  Platform().consoleIsTerminal = Terminal;
  Platform().readCursor = CursorAt24;
  testing::WriteFile(dir_.File("KESTRO.CFG"), " \r\nwp/\r\nN\r\n\r\n");
  g_screen.clear();
  const std::string screen = testing::RunInProcess(dir_.path, "@NODIR/R17 <Q1USR> *ABC");
  // The cursor hook reports row 24, yet the restore is expected at row 25 with the column
  // unchanged. The bell comes before it, since the log is written first.
  EXPECT_EQ(screen, "\x1b[2J\x1b[H\x1b[12;12HExecution Error # 76  Path not found\r\n\a\x1b[25;7H");
}

TEST_F(ErrorHandler, NormalEndOnTerminalRestoresCursor) {
  Platform().consoleIsTerminal = Terminal;
  Platform().readCursor = CursorAt24;
  testing::WriteFile(dir_.File("KESTRO.CFG"), " \r\nwp/\r\nN\r\n\r\n");
  EXPECT_EQ(testing::RunInProcess(dir_.path, "@R17 <Q1USR> *ABC"), "\x1b[25;7H");
  // The memory check and the silent end leave the cursor alone.
  EXPECT_EQ(testing::RunInProcess(dir_.path, "R17 <Q1USR> *ABC"), "");
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

int OpenOutOfMemory(const char* path, int flags, mode_t mode) {
  // Only the answer file fails; the configuration and ERROR.LOG must still open. The call below
  // goes to LinuxPlatform() because Platform().open is this very function during the test and
  // would call itself without end.
  if (std::string(path).find(".OUT") != std::string::npos) throw std::bad_alloc();
  return LinuxPlatform().open(path, flags, mode);
}

int OpenThrowsOther(const char* path, int flags, mode_t mode) {
  // An int is not derived from std::exception, so a catch clause for that type would miss it; the
  // run must still turn it into error 51.
  if (std::string(path).find(".OUT") != std::string::npos) throw 42;
  return LinuxPlatform().open(path, flags, mode);
}

// Exhausted memory and any unexpected exception end in the handler too.
TEST_F(ErrorHandler, EveryFailureReachesTheHandler) {
  testing::WriteFile(dir_.File("KESTRO.CFG"), " \r\nwp/\r\nN\r\n\r\n");
  Platform().open = OpenOutOfMemory;
  EXPECT_EQ(testing::RunInProcess(dir_.path, "@R17 <Q1USR> *Q9ASK"),
            "Execution Error # 7  Out of memory\r\n\a");
  Platform().open = OpenThrowsOther;
  EXPECT_EQ(testing::RunInProcess(dir_.path, "@R17 <Q1USR> *Q9ASK"),
            "Execution Error # 51  Internal error\r\n\a");
  RestoreLinuxPlatform();
  const std::string rule = std::string(66, '-') + "\r\n";
  // R17.OUT is named although its open threw, so a run has to record the name before it opens the
  // file. Both runs share one log, which holds their entries in order.
  EXPECT_EQ(testing::ReadFile(dir_.File("ERROR.LOG")),
            "*** Kestro *** Execution error # 7\r\nOut of memory\r\n\r\n"
            "Last file opened R17.OUT\r\n" +
                rule +
                "*** Kestro *** Execution error # 51\r\nInternal error\r\n\r\n"
                "Last file opened R17.OUT\r\n" +
                rule);
}

}  // namespace
}  // namespace kestro
