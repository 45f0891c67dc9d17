// The one way a run ends after a failure: throw RunTimeError with the
// error number of the message table; the top level hands it to
// HandleRunTimeError. Ordinary ends call EndRun, which throws RunEnded, so
// that every end of the run passes through the same top level and the exit
// status stays 0 (or, in the kestro executable, ends the process with 0).
#ifndef KESTRO_KESTRO_ERRORS_ERRORS_H_
#define KESTRO_KESTRO_ERRORS_ERRORS_H_

#include <string>

#include "kestro/state.h"

namespace kestro {

struct RunTimeError {
  int number;
};

// Thrown by EndRun (QuitRun, FinishRun, SetupError and the error handler,
// once their work is done).
struct RunEnded {};

// Ends the run: throws RunEnded, so that it passes through the top level
// of RunKestro. After EndRunsEndTheProcess(), it ends the process at once
// with exit status 0 instead: the kestro executable has nothing left to do
// at that point, and unwinding costs a run more than the rest of its end.
[[noreturn]] void EndRun();
void EndRunsEndTheProcess();

// Closes all files and ends the run without a message or cursor restore.
[[noreturn]] void QuitRun(ProgramState& state);
// Closes all files, puts the cursor back at SavedCursor and ends the run.
[[noreturn]] void FinishRun(ProgramState& state);

// Error numbers of the failures that Kestro itself raises.
inline constexpr int kOutOfMemory = 7;
inline constexpr int kInternalError = 51;
inline constexpr int kFileNotFound = 53;
inline constexpr int kDeviceIoError = 57;
inline constexpr int kFileAlreadyExists = 58;
inline constexpr int kDiskFull = 61;
inline constexpr int kInputPastEnd = 62;
inline constexpr int kBadFileName = 64;
inline constexpr int kTooManyFiles = 67;
inline constexpr int kPermissionDenied = 70;
inline constexpr int kPathFileAccessError = 75;
inline constexpr int kPathNotFound = 76;

// The message text for an error number; empty when the table has none.
std::string ErrorText(int number);

// The error number for a platform failure (an errno value, see
// platform/platform.h).
int ErrorNumberForErrno(int err);

// Throws RunTimeError for a non-zero platform result.
void CheckIo(int err);

// Reports the failure on the console and in ERROR.LOG, puts the cursor
// back and ends the run (EndRun). Never re-enters itself: a
// failure while the log is written drops the entry.
[[noreturn]] void HandleRunTimeError(ProgramState& state, int number);
[[noreturn]] void WriteErrorLog(ProgramState& state, int number, const std::string& errorText);

}  // namespace kestro

#endif  // KESTRO_KESTRO_ERRORS_ERRORS_H_
