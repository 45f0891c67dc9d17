// The Linux entries of the PlatformOps record.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kestro {
namespace {

int LinuxOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags | O_CLOEXEC, mode);
}

int LinuxListDirectory(const char* path, std::vector<std::string>* names) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  names->clear();
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names->emplace_back(entry->d_name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int LinuxSocket(int domain, int type, int protocol) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

void LinuxConsoleWrite(const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(STDOUT_FILENO, bytes, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    bytes += done;
    n -= static_cast<size_t>(done);
  }
}

bool LinuxConsoleIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Asks the terminal for the cursor position (ESC [ 6 n) and waits at most
// 100 ms for the answer ESC [ row ; col R.
bool LinuxReadCursor(int* row, int* column) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return false;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return false;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
  LinuxConsoleWrite("\x1b[6n", 4);
  char answer[32];
  size_t got = 0;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  bool complete = false;
  while (got < sizeof answer && !complete) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= 100) break;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(100 - elapsed)) <= 0) break;
    const ssize_t n = ::read(STDIN_FILENO, answer + got, 1);
    if (n <= 0) break;
    complete = answer[got] == 'R';
    ++got;
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (!complete) return false;
  int r = 0, c = 0;
  size_t i = 0;
  while (i < got && answer[i] != '[') ++i;
  ++i;
  while (i < got && answer[i] >= '0' && answer[i] <= '9' && r < 10000)
    r = r * 10 + (answer[i++] - '0');
  if (i >= got || answer[i] != ';') return false;
  ++i;
  while (i < got && answer[i] >= '0' && answer[i] <= '9' && c < 10000)
    c = c * 10 + (answer[i++] - '0');
  if (r <= 0 || c <= 0) return false;
  *row = r;
  *column = c;
  return true;
}

// The first bytes of a small system file; empty when unreadable.
std::string ReadSystemFile(const char* path) {
  char bytes[4096];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof bytes) break;
  }
  ::close(fd);
  return std::string(bytes, got);
}

// The decimal number after `key` and any blanks; -1 when there is none.
std::int64_t NumberAfter(const std::string& text, const std::string& key) {
  std::size_t pos = text.find(key);
  if (pos == std::string::npos) return -1;
  pos += key.size();
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return -1;
  std::int64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
    value = value * 10 + (text[pos] - '0');
  }
  return value;
}

// Free memory from sysinfo(2) in bytes (free and buffer memory: a low
// bound of what could be had); -1 when it fails.
std::int64_t FreeRamBytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return -1;
  const auto unit = static_cast<std::uint64_t>(info.mem_unit == 0 ? 1 : info.mem_unit);
  const std::uint64_t bytes =
      (static_cast<std::uint64_t>(info.freeram) + static_cast<std::uint64_t>(info.bufferram)) *
      unit;
  return bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                       : static_cast<std::int64_t>(bytes);
}

// Room left under RLIMIT_AS; -1 when there is no limit. Only a limit set
// costs the read of /proc/self/statm.
std::int64_t AddressSpaceHeadroom() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  const std::int64_t pages = NumberAfter(ReadSystemFile("/proc/self/statm"), "");
  if (pages < 0) return -1;
  const std::int64_t used = pages * ::sysconf(_SC_PAGESIZE);
  const auto cap = static_cast<std::int64_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

std::int64_t LinuxFreeMemory() {
  const std::int64_t available = FreeRamBytes();
  const std::int64_t headroom = AddressSpaceHeadroom();
  if (available < 0) return headroom < 0 ? INT64_MAX : headroom;
  if (headroom < 0) return available;
  return available < headroom ? available : headroom;
}

// Every time zone is less than a day from UTC, so the local year can differ
// from the UTC year only on the first or the last day of a UTC year; on
// the other days the year is known without reading the zone's file (which
// the C library's time conversions, gmtime_r too, read first).
int LinuxCurrentYear() {
  const time_t now = ::time(nullptr);
  std::int64_t day = now / 86400 - (now % 86400 < 0 ? 1 : 0);
  int year = 1970;
  const auto daysIn = [](int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
  };
  while (day < 0) day += daysIn(--year);
  while (day >= daysIn(year)) day -= daysIn(year++);
  if (day >= 1 && day < daysIn(year) - 1) return year;
  tm parts{};
  if (::localtime_r(&now, &parts) == nullptr) return 1970;
  return parts.tm_year + 1900;
}

const char* LinuxGetEnv(const char* name) { return std::getenv(name); }

std::int64_t LinuxMonotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uid_t LinuxEffectiveUser() { return ::geteuid(); }

// From /etc/passwd itself: kestro is linked statically, where the name
// service's loadable modules must not be relied on, and the samd user is a
// system user of that file.
bool LinuxUserId(const char* name, uid_t* uid) {
  const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char bytes[8192];
  for (;;) {
    const ssize_t n = ::read(fd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (16u << 20)) break;
    text.append(bytes, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // name:password:uid:...
  const std::string prefix = std::string(name) + ":";
  for (std::size_t line = 0; line < text.size();) {
    std::size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    if (text.compare(line, prefix.size(), prefix) == 0) {
      const std::size_t colon = text.find(':', line + prefix.size());
      if (colon == std::string::npos || colon >= end) return false;
      std::uint64_t value = 0;
      std::size_t i = colon + 1;
      for (; i < end && text[i] >= '0' && text[i] <= '9' && value <= 0xFFFFFFFFu; ++i)
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (i == colon + 1 || i >= end || text[i] != ':' || value > 0xFFFFFFFEu) return false;
      *uid = static_cast<uid_t>(value);
      return true;
    }
    line = end + 1;
  }
  return false;
}

const PlatformOps kLinuxOps = {
    LinuxOpen,
    ::read,
    ::write,
    ::close,
    ::unlink,
    ::stat,
    ::lstat,
    ::fstat,
    ::pread,
    ::pwrite,
    ::readlink,
    LinuxListDirectory,
    ::inotify_init1,
    ::inotify_add_watch,
    LinuxSocket,
    ::connect,
    ::send,
    ::recv,
    ::poll,
    LinuxConsoleWrite,
    LinuxConsoleIsTerminal,
    LinuxReadCursor,
    LinuxFreeMemory,
    LinuxCurrentYear,
    LinuxGetEnv,
    LinuxMonotonicMs,
    LinuxEffectiveUser,
    LinuxUserId,
};

PlatformOps g_ops = kLinuxOps;

}  // namespace

PlatformOps& Platform() { return g_ops; }
const PlatformOps& LinuxPlatform() { return kLinuxOps; }
void RestoreLinuxPlatform() { g_ops = kLinuxOps; }

}  // namespace kestro
