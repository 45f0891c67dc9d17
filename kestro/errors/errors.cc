/*
 * Turns errno values into numbered run-time errors and brings a run to its end. CheckIo throws
 * RunTimeError with a number from the errno mapping; HandleRunTimeError reports such a number on
 * the console, then passes it to WriteErrorLog, which appends an entry to ERROR.LOG and puts the
 * cursor back. Ordinary ends come through QuitRun or FinishRun. These paths close the files and
 * finish in EndRun, where one process-wide flag decides between throwing and exiting.
 */
#include <cerrno>
#include <cstdlib>
#include <new>

#include "common/text.h"
#include "kestro/errors/errors.h"
#include "platform/platform.h"

namespace kestro {
namespace {

struct ErrorMessage {
  int number;
  const char* text;
};

// Searched by number, not indexed, since the numbers have gaps: 14 is followed by 16. If a number
// stood here twice, the first text would win.
const ErrorMessage kErrorMessageTable[] = {
    {1, "NEXT without FOR"},
    {2, "Syntax error"},
    {3, "RETURN without GOSUB"},
    {4, "Out of DATA"},
    {5, "Illegal function call"},
    {6, "Overflow"},
    {7, "Out of memory"},
    {8, "Label not defined"},
    {9, "Subscript out of range"},
    {10, "Duplicate definition"},
    {11, "Division by zero"},
    {12, "Illegal in direct mode"},
    {13, "Type mismatch"},
    {14, "Out of string space"},
    {16, "String formula too complex"},
    {17, "Cannot continue"},
    {18, "Function not defined"},
    {19, "No RESUME"},
    {20, "RESUME without error"},
    {24, "Device timeout"},
    {25, "Device fault"},
    {26, "FOR without NEXT"},
    {27, "Out of paper"},
    {29, "WHILE without WEND"},
    {30, "WEND without WHILE"},
    {33, "Duplicate label"},
    {35, "Subprogram NOT defined"},
    {37, "Argument-count mismatch"},
    {38, "Array NOT defined"},
    {40, "Variable required"},
    {50, "FIELD overflow"},
    {51, "Internal error"},
    {52, "Bad file name or number"},
    {53, "File NOT found"},
    {54, "Bad file mode"},
    {55, "File already open"},
    {56, "FIELD statement active"},
    {57, "Device I/O error"},
    {58, "File already exists"},
    {59, "Bad record length"},
    {61, "Disk full"},
    {62, "Input past end of file"},
    {63, "Bad record number"},
    {64, "Bad file name"},
    {67, "Too many files"},
    {68, "Device unavailable"},
    {69, "Communication-buffer overflow"},
    {70, "Permission denied"},
    {71, "Disk not ready"},
    {72, "Disk-media error"},
    {73, "Feature unavailable"},
    {74, "Rename across disks"},
    {75, "Path/File access error"},
    {76, "Path not found"},
    {80, "Feature removed"},
    {81, "Invalid name"},
    {82, "Table not found"},
    {83, "Index not found"},
    {84, "Invalid column"},
    {85, "No current record"},
    {86, "Duplicate value for unique index"},
    {87, "Invalid operation on null index"},
    {88, "Database needs repair"},
};

// The parentheses matter: they give 66 dashes, while braces would make a string of two characters.
const std::string kRule(66, '-');

}  // namespace

std::string ErrorText(int number) {
  for (const ErrorMessage& entry : kErrorMessageTable)
    if (entry.number == number) return entry.text;
  return std::string();
}

// A value without a case, such as EIO, becomes 57. So does 0, which is why CheckIo sorts out
// success before it calls this.
int ErrorNumberForErrno(int err) {
  switch (err) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
      return kPathNotFound;
    // A used-up quota or a file at its size limit also counts as a full disk, 61.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return kPermissionDenied;
    case EISDIR:
      return kPathFileAccessError;
    case EEXIST:
      return kFileAlreadyExists;
    case EMFILE:
    case ENFILE:
      return kTooManyFiles;
    case ENAMETOOLONG:
      return kBadFileName;
    case ENOMEM:
      return kOutOfMemory;
    default:
      return kDeviceIoError;
  }
}

namespace {
bool g_endsProcess = false;
}  // namespace

void EndRun() {
  // std::exit does not unwind the stack, so destructors of local objects in the callers do not
  // run; the files have to be closed before this point.
  if (g_endsProcess) std::exit(0);
  throw RunEnded{};
}

void EndRunsEndTheProcess() { g_endsProcess = true; }

void QuitRun(ProgramState&) {
  CloseAllFiles();
  EndRun();
}

void FinishRun(ProgramState& state) {
  // A failed close throws before the cursor moves: ENOSPC here leaves as error 61, not as an
  // ordinary end.
  CheckIo(CloseAllFiles());
  ConsoleMoveCursor(state.SavedCursor.row, state.SavedCursor.column);
  EndRun();
}

void CheckIo(int err) {
  if (err != 0) throw RunTimeError{ErrorNumberForErrno(err)};
}

void HandleRunTimeError(ProgramState& state, int number) {
  const std::string errorText = ErrorText(number);
  try {
    ConsoleClear();
    ConsoleMoveCursor(12, 12);
    ConsoleLine("Execution Error #" + NumberText(number) + " " + " " + errorText);
  } catch (...) {
    // The console report is best effort; the log entry still follows.
  }
  WriteErrorLog(state, number, errorText);
}

void WriteErrorLog(ProgramState& state, int number, const std::string& errorText) {
  // Set while an entry is being written, so that a nested call goes straight to the cursor and
  // EndRun. It is cleared before EndRun throws; otherwise a later run in the same process could
  // log nothing.
  static bool writing = false;
  if (!writing) {
    writing = true;
    try {
      // The result is dropped on purpose of order: the error being reported stays the one that is
      // logged, whatever the close returns.
      CloseAllFiles();
      ConsoleBell();
      std::string entry = "*** Kestro *** Execution error #" + NumberText(number) + kCrlf +
                          errorText + kCrlf + kCrlf;
      if (!state.LastFileOpened.empty())
        entry += "Last file opened " + state.LastFileOpened + kCrlf;
      entry += kRule + kCrlf;
      int fd = -1;
      if (OpenFile(ResolveName("ERROR.LOG"), FileMode::kAppend, &fd) == 0) {
        WriteBytes(fd, entry);
        CloseFile(fd);
      }
      CloseAllFiles();
    } catch (...) {
      // A failure while logging drops the entry; the run still ends.
    }
    writing = false;
  }
  ConsoleMoveCursor(state.SavedCursor.row, state.SavedCursor.column);
  EndRun();
}

}  // namespace kestro
