/*
 * Builds file, file name, console and ownership helpers on the calls of the Platform() record.
 * OpenFile enters each descriptor in a shared list and CloseFile takes it out, so CloseAllFiles
 * can close what is left; descriptors from OpenTrustedFile and OpenPrivateFile are not in that
 * list. The flag given to StopRetriesWhen is shared too and decides whether interrupted calls are
 * made again. The whole-file readers run through ReadPieces, and so through OpenFile and
 * CloseFile. The trusted and private opens open first and then judge the descriptor's status, so
 * the verdict concerns the very file handed out.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <utility>

// The user samd runs as; the build sets it.
#ifndef KESTRO_SAMD_USER
#define KESTRO_SAMD_USER "samd"
#endif

namespace kestro {
namespace {

// Null means no flag was given, and interrupted calls are then retried without end. The type is
// one that a signal handler may write while this code reads it.
const volatile std::sig_atomic_t* g_stopRetries = nullptr;

bool StopRequested() { return g_stopRetries != nullptr && *g_stopRetries != 0; }

// True when a call that failed with `err` is to be made again.
bool Retried(int err) { return err == EINTR && !StopRequested(); }

// Files opened through OpenFile and not yet closed.
std::vector<int>& OpenFiles() {
  // Built at the first call, so it does not depend on the order in which static objects are set
  // up.
  static std::vector<int> files;
  return files;
}

// Follows links, so a link whose target is gone counts as not existing here; ExactNameExists
// counts it.
bool Exists(const std::string& path) {
  struct stat st {};
  return Platform().stat(path.c_str(), &st) == 0;
}

// Folds only the ASCII letters a to z: "Readme.TXT" equals "README.txt", while bytes of other
// alphabets must match exactly.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Resolves the components of `name` before position `end` (the whole name
// when `end` is npos). `*st`, when given, gets the status of what the
// resolved prefix names; its st_mode is 0 when that does not exist.
std::string ResolvePrefix(const std::string& name, std::size_t end, struct stat* st = nullptr) {
  const std::string part = name.substr(0, end);
  struct stat found {};
  // Happens for an empty name, and for "/x" when ResolveDirectoryOf passes the slash at 0 as the
  // end.
  if (part.empty()) return name;
  // A name that exists as written wins over any other spelling and costs no directory listing.
  if (Platform().stat(part.c_str(), &found) == 0) {
    if (st != nullptr) *st = found;
    return name;
  }
  std::string resolved;
  std::size_t pos = 0;
  if (part[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  bool lost = false;  // a component matched nothing: keep the rest as built
  while (pos <= part.size()) {
    std::size_t slash = part.find('/', pos);
    if (slash == std::string::npos) slash = part.size();
    const std::string component = part.substr(pos, slash - pos);
    std::string chosen = component;
    if (!lost && !component.empty() && component != "." && component != ".." &&
        !Exists(resolved + component)) {
      std::vector<std::string> entries;
      const std::string dir = resolved.empty() ? "." : resolved;
      // Set before the listing, so that a directory that cannot be read counts as no match too.
      lost = true;
      if (Platform().listDirectory(dir.c_str(), &entries) == 0) {
        // Listing order is arbitrary; sorting makes the choice repeatable. With "FOO" and "Foo"
        // both present, "foo" becomes "FOO", the first in byte order.
        std::sort(entries.begin(), entries.end());
        for (const std::string& entry : entries) {
          if (SameIgnoringCase(entry, component)) {
            chosen = entry;
            lost = false;
            break;
          }
        }
      }
    }
    // With "dir/File.txt" on disk, "DIR/file.TXT" grows here to "dir/" and then "dir/File.txt".
    // Once a component is lost, the later ones are appended as written.
    resolved += chosen;
    if (slash < part.size()) resolved += '/';
    pos = slash + 1;
  }
  if (st != nullptr) {
    *st = {};
    if (!lost && Platform().stat(resolved.c_str(), &found) == 0) *st = found;
  }
  // Puts back what follows the resolved prefix, beginning with its slash; nothing when the whole
  // name was resolved.
  return resolved + name.substr(part.size());
}

// Keeps the slash: "a/b" gives "a/" and "/x" gives "/". A name without one gives an empty string,
// which IsDirectory takes as the current directory.
std::string DirectoryPart(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return std::string();
  return name.substr(0, slash + 1);
}

}  // namespace

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return Platform().stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ResolveName(const std::string& name) { return ResolvePrefix(name, std::string::npos); }

std::string ResolveName(const std::string& name, struct stat* st) {
  return ResolvePrefix(name, std::string::npos, st);
}

// Leaves the last component as written, which suits a file that is yet to be created: only the
// directories before it are matched to what is on disk.
std::string ResolveDirectoryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return name;
  return ResolvePrefix(name, slash);
}

// "a/b" gives "a", "/a" gives "/" and "a" gives ".", so the result is never empty.
std::string ParentDirectory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool OrdinaryFileExists(const std::string& name) {
  struct stat st {};
  return Platform().stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Does not follow links, so the link itself counts, even one whose target is gone.
bool ExactNameExists(const std::string& name) {
  struct stat st {};
  return Platform().lstat(name.c_str(), &st) == 0;
}

// Returns 0 or an errno value. ENOENT is split as in OpenFile: it stays when only the file is
// missing and becomes ENOTDIR when its directory is.
int DeleteFile(const std::string& name) {
  if (Platform().unlink(name.c_str()) == 0) return 0;
  const int err = errno;
  if (err == ENOENT && !IsDirectory(DirectoryPart(name))) return ENOTDIR;
  return err;
}

int OpenFile(const std::string& name, FileMode mode, int* fd) {
  int flags = O_RDONLY;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the fstat below then turns both away.
  if (mode == FileMode::kReadOrdinary) flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  if (mode == FileMode::kWrite) flags = O_WRONLY | O_CREAT | O_TRUNC;
  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK makes a FIFO without a reader fail
  // at once instead of waiting.
  if (mode == FileMode::kAppend) flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK;
  // O_EXCL makes the call fail with EEXIST when the name is already there, so success means this
  // call made the file.
  if (mode == FileMode::kCreate) flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
  int opened;
  do {
    // A kCreate file is for its owner alone from the start; the other modes leave the permissions
    // to the umask.
    opened = Platform().open(name.c_str(), flags, mode == FileMode::kCreate ? 0600 : 0666);
  } while (opened < 0 && Retried(errno));
  if (opened < 0) {
    const int err = errno;
    if (err == ENOENT) {
      // Creating a file fails this way only for a missing directory.
      if (mode != FileMode::kRead && mode != FileMode::kReadOrdinary) return ENOTDIR;
      return IsDirectory(DirectoryPart(name)) ? ENOENT : ENOTDIR;
    }
    return err;
  }
  struct stat st {};
  if ((mode == FileMode::kAppend || mode == FileMode::kReadOrdinary) &&
      (Platform().fstat(opened, &st) != 0 || !S_ISREG(st.st_mode))) {
    Platform().close(opened);
    // When fstat itself failed, st is still all zero, so the answer is EINVAL.
    return mode == FileMode::kReadOrdinary && S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  OpenFiles().push_back(opened);
  *fd = opened;
  return 0;
}

// Only the pointer is kept, so the flag must outlive its use here; passing null goes back to
// unlimited retries.
void StopRetriesWhen(const volatile std::sig_atomic_t* flag) { g_stopRetries = flag; }

// A write may take only part of the bytes, so the loop goes on from `done`. After an error, some
// of the bytes may already be in the file.
int WriteBytes(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = Platform().write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (Retried(errno)) continue;
      return errno;
    }
    // Without this, a write that takes nothing would loop forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The descriptor leaves the list before the close, whatever the close returns, because its number
// may be given to another file afterwards. For the same reason EINTR is not retried: Linux has
// released the descriptor by then, so it counts as closed.
int CloseFile(int fd) {
  auto& files = OpenFiles();
  files.erase(std::remove(files.begin(), files.end(), fd), files.end());
  if (Platform().close(fd) == 0) return 0;
  return errno == EINTR ? 0 : errno;
}

// Closes the latest opened first. Each CloseFile shortens the list even when it fails, so the loop
// ends; the first error is returned and the remaining files are still closed.
int CloseAllFiles() {
  int first = 0;
  auto& files = OpenFiles();
  while (!files.empty()) {
    const int err = CloseFile(files.back());
    if (first == 0) first = err;
  }
  return first;
}

// Returns 0 or an errno value; the end of the file is 0 with *gotLine false. "ab\r\ncd" yields
// "ab", then "cd" and then the end. A last line without a line feed is handed out as it stands,
// with a closing '\r' kept.
int ReadLine(LineReader& reader, std::string* line, bool* gotLine) {
  line->clear();
  *gotLine = false;
  for (;;) {
    // Each byte is searched once, however long the line.
    const std::size_t lf = reader.buffer.find('\n', std::max(reader.position, reader.searched));
    if (lf != std::string::npos) {
      std::size_t end = lf;
      // The bound on `end` keeps an empty line from looking at a byte of the line before it.
      if (end > reader.position && reader.buffer[end - 1] == '\r') --end;
      line->assign(reader.buffer, reader.position, end - reader.position);
      reader.position = lf + 1;
      reader.searched = reader.position;
      *gotLine = true;
      return 0;
    }
    reader.searched = reader.buffer.size();
    if (reader.atEnd) {
      if (reader.position < reader.buffer.size()) {
        line->assign(reader.buffer, reader.position, std::string::npos);
        reader.position = reader.buffer.size();
        *gotLine = true;
      }
      return 0;
    }
    // Drops the lines already handed out, so the buffer holds just the unfinished line plus the
    // next chunk. `searched` equals the old size here, so the subtraction cannot go below zero.
    reader.buffer.erase(0, reader.position);
    reader.searched -= reader.position;
    reader.position = 0;
    char chunk[4096];
    ssize_t n;
    do {
      n = Platform().read(reader.fd, chunk, sizeof chunk);
    } while (n < 0 && Retried(errno));
    if (n < 0) return errno;
    if (n == 0) {
      reader.atEnd = true;
      // Goes round once more, so that an unfinished last line is handed out by the atEnd branch.
      continue;
    }
    std::size_t keep = static_cast<std::size_t>(n);
    if (reader.stopAtEndMark) {
      const auto* mark =
          static_cast<const char*>(std::char_traits<char>::find(chunk, keep, '\x1a'));
      if (mark != nullptr) {
        // The mark and the bytes after it are dropped, and atEnd prevents further reads.
        keep = static_cast<std::size_t>(mark - chunk);
        reader.atEnd = true;
      }
    }
    reader.buffer.append(chunk, keep);
  }
}

namespace {

// A file's bytes are read this many at a time into one buffer on the
// stack, so that a file of any length costs a few pages of memory.
constexpr std::size_t kFilePieceSize = 8192;

// `take` may have been given pieces before the file proves too large or a read fails, so its
// caller must be ready to discard them. With a limit of 10000 and a file of 12000 bytes read in
// full pieces, 8192 bytes are passed on, the next read asks for 1809, `got` becomes 10001 and that
// piece is held back.
int ReadPieces(const std::string& name, FileMode mode, std::size_t limit,
               const std::function<void(std::string_view)>& take, bool* tooLarge) {
  *tooLarge = false;
  int fd = -1;
  const int err = OpenFile(name, mode, &fd);
  if (err != 0) return err;
  // Up to one byte over the limit is read, to tell a file of exactly
  // `limit` bytes from a longer one.
  char piece[kFilePieceSize];
  std::size_t got = 0;
  int result = 0;
  while (got <= limit) {
    // A stop that came just before a read that would wait is not missed.
    if (StopRequested()) {
      result = EINTR;
      break;
    }
    const ssize_t n = Platform().read(fd, piece, std::min(sizeof piece, limit + 1 - got));
    if (n < 0) {
      if (Retried(errno)) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got <= limit) take(std::string_view(piece, static_cast<std::size_t>(n)));
  }
  const int closeErr = CloseFile(fd);
  // A read error outranks one from the close.
  if (result == 0) result = closeErr;
  if (result != 0) return result;
  *tooLarge = got > limit;
  return 0;
}

// Gathers the pieces aside, so *content stays empty on an error or an oversized file and never
// holds part of one.
int ReadWhole(const std::string& name, FileMode mode, std::size_t limit, std::string* content,
              bool* tooLarge) {
  content->clear();
  std::string bytes;
  const int err = ReadPieces(
      name, mode, limit, [&bytes](std::string_view piece) { bytes += piece; }, tooLarge);
  if (err == 0 && !*tooLarge) *content = std::move(bytes);
  return err;
}

}  // namespace

int ReadFilePieces(const std::string& name, std::size_t limit,
                   const std::function<void(std::string_view)>& take, bool* tooLarge) {
  return ReadPieces(name, FileMode::kRead, limit, take, tooLarge);
}

int ReadWholeFile(const std::string& name, std::size_t limit, std::string* content,
                  bool* tooLarge) {
  return ReadWhole(name, FileMode::kRead, limit, content, tooLarge);
}

int ReadOrdinaryFile(const std::string& name, std::size_t limit, std::string* content,
                     bool* tooLarge) {
  return ReadWhole(name, FileMode::kReadOrdinary, limit, content, tooLarge);
}

void ConsoleLine(const std::string& text) {
  const std::string line = text + "\r\n";
  Platform().consoleWrite(line.data(), line.size());
}

void ConsoleBell() { Platform().consoleWrite("\a", 1); }

void ConsoleClear() {
  // Output sent to a file or pipe gets no escape sequences.
  if (!Platform().consoleIsTerminal()) return;
  Platform().consoleWrite("\x1b[2J\x1b[H", 7);
}

// Rows and columns count from 1. The 0, 0 that ConsoleReadCursor gives for an unknown position is
// therefore ignored here.
void ConsoleMoveCursor(int row, int column) {
  if (row <= 0 || column <= 0 || !Platform().consoleIsTerminal()) return;
  const std::string seq = "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
  Platform().consoleWrite(seq.data(), seq.size());
}

void ConsoleReadCursor(int* row, int* column) {
  *row = 0;
  *column = 0;
  if (!Platform().consoleIsTerminal()) return;
  int r = 0, c = 0;
  if (Platform().readCursor(&r, &c)) {
    *row = r;
    *column = c;
  }
}

TrustedOwners SamTrustedOwners() {
  return TrustedOwners{Platform().effectiveUser(), KESTRO_SAMD_USER};
}

// Write permission for the group or others rules a file out whoever owns it, root included. The
// service user's id is looked up only when neither root nor the running user matches, and the
// outcome is kept in `owners`: 1 for found, -1 for not found, so later calls with the same record
// skip the lookup.
bool OwnerTrusted(const struct stat& st, const TrustedOwners& owners) {
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (st.st_uid == 0 || st.st_uid == owners.runningUser) return true;
  if (owners.serviceLooked == 0) {
    owners.serviceLooked = !owners.serviceUser.empty() &&
                                   Platform().userId(owners.serviceUser.c_str(), &owners.serviceUid)
                               ? 1
                               : -1;
  }
  return owners.serviceLooked > 0 && st.st_uid == owners.serviceUid;
}

// Walks the path name by name as the kernel would, following links itself, and requires that every
// directory in which a name is looked up passes OwnerTrusted, apart from the sticky case below.
// The walk must end at the file described by `opened`.
bool PathTrusted(const std::string& path, const struct stat& opened, const TrustedOwners& owners) {
  std::string start = path;
  if (start.empty()) return false;
  // A relative path is made absolute so that the directories above the working directory are
  // judged too.
  if (start[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return false;
    start = std::string(cwd) + "/" + start;
  }
  std::vector<std::string> names;  // still to look up, the next one last
  // Pushes from the last component to the first, so the first is popped next: "/a/b" pushes "b",
  // then "a". A link's target pushed later is thus walked before the names still waiting.
  const auto pushPath = [&names](const std::string& p) {
    std::size_t end = p.size();
    while (end > 0) {
      const std::size_t slash = p.rfind('/', end - 1);
      const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
      names.push_back(p.substr(begin, end - begin));
      if (slash == std::string::npos) break;
      end = slash;
    }
  };
  pushPath(start);
  // Each directory met is looked at once, however often the walk passes it
  // (a link's target back through the directories of the link itself);
  // anything else at each meeting.
  std::vector<std::pair<std::string, struct stat>> directories;
  directories.reserve(16);
  const auto look = [&directories](const std::string& p, struct stat* st) {
    for (const auto& [seenPath, seen] : directories) {
      if (seenPath == p) {
        *st = seen;
        return true;
      }
    }
    if (Platform().lstat(p.c_str(), st) != 0) return false;
    if (S_ISDIR(st->st_mode)) directories.emplace_back(p, *st);
    return true;
  };
  static const std::string kRoot("/");
  std::string dir;  // the directory reached, without links; empty for the root
  std::string entryPath;
  int links = 0;
  bool found = false;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name.empty() || name == ".") continue;
    if (found) return false;  // a file is no directory
    if (name == "..") {
      // `dir` contains no links, so cutting its last component gives the true parent: "/a/b"
      // becomes "/a", "/a" becomes the root, and the root stays.
      dir.resize(dir.empty() ? 0 : dir.rfind('/'));
      continue;
    }
    const std::string& holderPath = dir.empty() ? kRoot : dir;
    entryPath.assign(dir).append(1, '/').append(name);
    struct stat holder {
    }, entry{};
    if (!look(holderPath, &holder) || !S_ISDIR(holder.st_mode) || !look(entryPath, &entry))
      return false;
    // In a sticky directory owned by root, such as /tmp, users cannot rename or remove a directory
    // that belongs to someone else, so the holder's open write permission is accepted. The entry
    // is judged in its turn when a name is looked up in it: for /tmp/d/f, "d" must still pass
    // OwnerTrusted.
    const bool sticky =
        S_ISDIR(entry.st_mode) && holder.st_uid == 0 && (holder.st_mode & S_ISVTX) != 0;
    if (!sticky && !OwnerTrusted(holder, owners)) return false;
    if (S_ISLNK(entry.st_mode)) {
      char target[4096];
      const ssize_t n = Platform().readLink(entryPath.c_str(), target, sizeof target);
      // The count ends loops of links. A result that fills the buffer may have been cut short,
      // since readlink does not report that, and is refused.
      if (++links > 40 || n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
      // An absolute target starts again at the root; a relative one goes on from the directory
      // holding the link, which `dir` still names.
      if (target[0] == '/') dir.clear();
      pushPath(std::string(target, static_cast<std::size_t>(n)));
    } else if (S_ISDIR(entry.st_mode)) {
      dir = entryPath;
    } else {
      // Device and inode together identify a file, so this fails when the path now leads to
      // something other than what was opened.
      found = entry.st_dev == opened.st_dev && entry.st_ino == opened.st_ino;
      if (!found) return false;
    }
  }
  return found && S_ISREG(opened.st_mode) && OwnerTrusted(opened, owners);
}

// Returns 0 with *fd set, EPERM when the checks refuse the file, or the errno of the open, with
// ENOTDIR reported as ENOENT. The caller owns the descriptor, which stays non-blocking.
int OpenTrustedFile(const std::string& path, int* fd) {
  // Without waiting: whatever the name is, a FIFO must not hold the caller.
  const int opened = Platform().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (opened < 0) return errno == ENOTDIR ? ENOENT : errno;
  struct stat st {};
  const bool trusted =
      Platform().fstat(opened, &st) == 0 && PathTrusted(path, st, SamTrustedOwners());
  if (!trusted) {
    Platform().close(opened);
    return EPERM;
  }
  *fd = opened;
  return 0;
}

// Judges this directory alone, after following links, and not the ones above it.
bool DirectoryTrusted(const std::string& dir) {
  struct stat st {};
  return Platform().stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         OwnerTrusted(st, SamTrustedOwners());
}

// Reports the first rule broken, in this order. Mode 0600 passes and 0640 gives kOpenToOthers; a
// second hard link gives kMoreNames, as the file could be reached under another name.
PrivateFileCheck JudgePrivateFile(const struct stat& st, uid_t owner) {
  if (S_ISLNK(st.st_mode)) return PrivateFileCheck::kLink;
  if (!S_ISREG(st.st_mode)) return PrivateFileCheck::kNotOrdinary;
  if (st.st_uid != owner) return PrivateFileCheck::kOtherOwner;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return PrivateFileCheck::kOpenToOthers;
  if (st.st_nlink != 1) return PrivateFileCheck::kMoreNames;
  return PrivateFileCheck::kPrivate;
}

// *check is set when the result is 0 or EPERM, and in the latter case tells why; on other errors
// it is left alone. A missing file and a missing directory both give ENOENT.
int OpenPrivateFile(const std::string& path, int* fd, PrivateFileCheck* check) {
  int opened;
  do {
    opened = Platform().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  } while (opened < 0 && Retried(errno));
  if (opened < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return ENOENT;
    // O_NOFOLLOW's answer to a symbolic link.
    if (err != ELOOP) return err;
    *check = PrivateFileCheck::kLink;
    return EPERM;
  }
  struct stat st {};
  if (Platform().fstat(opened, &st) != 0) {
    const int err = errno;
    Platform().close(opened);
    return err;
  }
  *check = JudgePrivateFile(st, Platform().effectiveUser());
  if (*check != PrivateFileCheck::kPrivate) {
    Platform().close(opened);
    return EPERM;
  }
  *fd = opened;
  return 0;
}

std::int64_t FreeMemory() { return Platform().freeMemory(); }
int CurrentYear() { return Platform().currentYear(); }

// An unset variable and an empty one both give an empty string.
std::string EnvironmentText(const char* name) {
  const char* value = Platform().getEnv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace kestro
