// Everything that touches the operating system, and the one trust rule for
// what Kestro takes answers from. The rest of Kestro calls the free
// functions below; they reach the system only through the PlatformOps
// record, which tests may replace to inject failures (an errno from the n-th
// open, a short write, a full disk, a missing socket...).
//
// Error convention: a function that can fail returns 0 on success or an
// errno value. ENOENT means the file itself is missing; ENOTDIR means a
// directory on the path is missing (or is not a directory).
#ifndef KESTRO_PLATFORM_PLATFORM_H_
#define KESTRO_PLATFORM_PLATFORM_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The system calls in POSIX form: -1 and errno on failure.
struct PlatformOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*close)(int fd);
  int (*unlink)(const char* path);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  // The target of a symbolic link, without a closing 00h (readlink(2)).
  ssize_t (*readLink)(const char* path, char* buf, size_t n);
  // Fills `names` with the entries of a directory, "." and ".." excluded.
  int (*listDirectory)(const char* path, std::vector<std::string>* names);
  // inotify_init1(2) and inotify_add_watch(2).
  int (*inotifyInit)(int flags);
  int (*inotifyAddWatch)(int fd, const char* path, std::uint32_t mask);

  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
  ssize_t (*send)(int fd, const void* buf, size_t n, int flags);
  ssize_t (*recv)(int fd, void* buf, size_t n, int flags);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeoutMs);

  // Console: bytes to standard output; errors are ignored.
  void (*consoleWrite)(const char* bytes, size_t n);
  // True when standard output is a terminal that takes cursor sequences.
  bool (*consoleIsTerminal)();
  // Reads the cursor's 1-based row and column; false when unknown.
  bool (*readCursor)(int* row, int* column);

  // Free memory in bytes available to the program.
  std::int64_t (*freeMemory)();
  // Today's four-digit year.
  int (*currentYear)();
  // An environment variable, or nullptr when unset.
  const char* (*getEnv)(const char* name);
  // Milliseconds from an arbitrary fixed point.
  std::int64_t (*monotonicMs)();
  // The effective user id of the process.
  uid_t (*effectiveUser)();
  // The id of a user named in the user database; false when there is none.
  bool (*userId)(const char* name, uid_t* uid);
};

// The operations in force. Tests may assign to it; RestoreLinuxPlatform()
// puts the real ones back.
PlatformOps& Platform();
const PlatformOps& LinuxPlatform();
void RestoreLinuxPlatform();

// --- Files ---------------------------------------------------------------

// The name under which a name that Kestro built exists. Where the name does
// not exist exactly as built, each component is matched against its
// directory without regard to the case of a-z: an exact match wins, and of
// several case variants the first in byte order. Components that match
// nothing are kept as built, so the result names the file to create.
std::string ResolveName(const std::string& name);
// As ResolveName, and `*st` gets the status of the file it names (from the
// same look that resolved it); st_mode is 0 when it does not exist.
std::string ResolveName(const std::string& name, struct stat* st);

// As ResolveName, but only the directory part is resolved; the last
// component is used exactly as given (the reply file).
std::string ResolveDirectoryOf(const std::string& name);
// The directory that holds `path`, unresolved: "." for a bare name, "/"
// for one at the root.
std::string ParentDirectory(const std::string& path);
// True when `path` is a directory; "" is the current one.
bool IsDirectory(const std::string& path);

// True when `name`, used as given (resolve it first where wanted), is an
// ordinary file.
bool OrdinaryFileExists(const std::string& name);
// True when `name` is used exactly as given and exists as any kind of entry,
// a symbolic link included (dangling or not).
bool ExactNameExists(const std::string& name);
// Deletes the file of exactly this name.
int DeleteFile(const std::string& name);

enum class FileMode { kRead, kReadOrdinary, kWrite, kAppend, kCreate };

// Opens a file; kWrite creates or empties it. kAppend creates it or adds to
// its end, and never waits or follows a symbolic link: anything under the
// name but an ordinary file fails (ELOOP, ENXIO or EINVAL). kCreate makes
// a new file that only its owner may read or write (mode 0600, whatever
// the umask lets through) and fails with EEXIST for any entry under the
// name, a link included. kReadOrdinary reads without ever waiting to open:
// a directory fails with EISDIR, and anything else but an ordinary file (a
// FIFO, a device, a socket) with EINVAL. The name is used as given (resolve it first where wanted).
// Every file opened here is closed by CloseAllFiles().
int OpenFile(const std::string& name, FileMode mode, int* fd);
// Writes all of `bytes`, retrying short writes.
int WriteBytes(int fd, const std::string& bytes);
int CloseFile(int fd);
// Closes every file that OpenFile opened and that is still open. Returns
// the first failure.
int CloseAllFiles();

// From here on, a file operation that a signal interrupts while *flag is
// non-zero fails with EINTR instead of being retried, so that a program's
// stop request wins over a file that never answers (a FIFO). nullptr: always
// retry.
void StopRetriesWhen(const volatile std::sig_atomic_t* flag);

// Reads a sysop's text file line by line. A line ends at CR LF or at LF
// alone; a last line without a line end still counts. With
// `stopAtEndMark` the byte 1Ah ends the text.
struct LineReader {
  int fd = -1;
  bool stopAtEndMark = false;
  std::string buffer;
  std::size_t position = 0;
  std::size_t searched = 0;  // the buffer holds no line feed before this
  bool atEnd = false;        // the file has no more bytes to give
};
// Sets `*gotLine` false at the end of the text.
int ReadLine(LineReader& reader, std::string* line, bool* gotLine);

// Reads a whole file raw. When its length is above `limit`, sets
// `*tooLarge` and reads nothing. The file is closed before return.
int ReadWholeFile(const std::string& name, std::size_t limit, std::string* content, bool* tooLarge);
// Reads a file raw, piece by piece: `take` is given each piece as it comes,
// in order. When the file's length is above `limit`, sets `*tooLarge`;
// `take` has then been given the first `limit` bytes at most. The file is
// closed before return.
int ReadFilePieces(const std::string& name, std::size_t limit,
                   const std::function<void(std::string_view)>& take, bool* tooLarge);
// As ReadWholeFile, for an input that must be an ordinary file: opened as
// kReadOrdinary, so that a FIFO or a device fails at once (EINVAL) and a
// directory with EISDIR.
int ReadOrdinaryFile(const std::string& name, std::size_t limit, std::string* content,
                     bool* tooLarge);

// --- Trust ---------------------------------------------------------------

// Who may own what Kestro takes SAM answers from: root, the running user,
// and the user samd runs as (a build-time setting, "samd" by default).
struct TrustedOwners {
  uid_t runningUser = 0;
  std::string serviceUser;  // looked up only when an owner is no other one
  // The lookup's outcome, kept so that one value judges the several files
  // and directories of a path with one lookup: 0 not looked up, 1 found
  // (serviceUid), -1 no such user.
  mutable int serviceLooked = 0;
  mutable uid_t serviceUid = 0;
};
// root, the effective user and the build's samd user.
TrustedOwners SamTrustedOwners();
// The one trust rule: true when `st` (of a directory, or of a file through
// its opened descriptor) is owned by one of `owners`, and neither its group
// nor others may write to it.
bool OwnerTrusted(const struct stat& st, const TrustedOwners& owners);
// The rule for a path: it is resolved name by name, following every
// symbolic link met on the way (in the path, in a link's target, in the
// directories either names), up to the root, and every directory that holds
// a name looked up is trusted (OwnerTrusted). A directory that holds a
// further directory may instead be root's with the sticky bit (/tmp):
// nobody else can remove or rename what others put there. The name reached
// last must be `opened`, the ordinary file as opened, which is trusted too.
bool PathTrusted(const std::string& path, const struct stat& opened, const TrustedOwners& owners);
// Opens `path` read-only, without waiting (a FIFO under the name must not
// hold the caller), when PathTrusted trusts it for SamTrustedOwners().
// Returns 0 with `*fd` set, or ENOENT when there is no file (a directory
// on the way missing too), EPERM when it is not trusted, another errno when
// it cannot be opened.
int OpenTrustedFile(const std::string& path, int* fd);
// True when `dir` is a directory that OwnerTrusted trusts for
// SamTrustedOwners().
bool DirectoryTrusted(const std::string& dir);

// --- Private files -------------------------------------------------------

// How a file stands against the rule for a file that its user made for
// itself alone (a reply file); kPrivate when it meets it.
enum class PrivateFileCheck {
  kPrivate,
  kLink,          // a symbolic link under the name
  kNotOrdinary,   // a FIFO, a device, a directory, a socket
  kOtherOwner,    // another user's
  kOpenToOthers,  // its group or others may read or write it
  kMoreNames,     // a hard link: another name reaches the same file
};
// Judges a file by its status, taken from the opened descriptor: kPrivate
// for an ordinary file owned by `owner` with no access for its group or
// others and one name.
PrivateFileCheck JudgePrivateFile(const struct stat& st, uid_t owner);
// Opens `path` for reading when it is a file that the effective user made
// for itself alone: a symbolic link as its last name is not followed,
// nothing waits (a FIFO, a device), and the opened descriptor is judged
// (JudgePrivateFile), so that what is judged is what is read. Returns 0
// with `*fd` set, which the caller closes; ENOENT when nothing stands under
// the name (or a directory on the way is missing); EPERM with `*check`
// saying why when the file breaks the rule; another errno when it cannot
// be opened.
int OpenPrivateFile(const std::string& path, int* fd, PrivateFileCheck* check);

// --- Console -------------------------------------------------------------

// Writes text and CR LF.
void ConsoleLine(const std::string& text);
void ConsoleBell();
// Clear screen and cursor moves: ANSI sequences on a terminal, nothing
// otherwise.
void ConsoleClear();
void ConsoleMoveCursor(int row, int column);
// The start-up cursor position; {0,0} without a terminal.
void ConsoleReadCursor(int* row, int* column);

// --- Machine -------------------------------------------------------------

std::int64_t FreeMemory();
int CurrentYear();
// The variable's text; empty when unset.
std::string EnvironmentText(const char* name);

}  // namespace kestro

#endif  // KESTRO_PLATFORM_PLATFORM_H_
