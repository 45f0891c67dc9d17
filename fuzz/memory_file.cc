/*
 * Puts one in-memory text behind the platform's file calls. ServeMemoryFile stores the text and
 * swaps the hooks; open rewinds, read copies from the shared offset, and stat reports a regular
 * file of that size whatever the name.
 */
#include "fuzz/memory_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace kestro::fuzz {
namespace {

std::string g_content;
// One offset serves all opens, so two readers at the same time would disturb each other.
std::size_t g_offset = 0;
constexpr int kFd = 1000;

int MemOpen(const char*, int flags, mode_t) {
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EROFS;
    return -1;
  }
  g_offset = 0;
  return kFd;
}

ssize_t MemRead(int fd, void* buf, size_t n) {
  if (fd != kFd) {
    errno = EBADF;
    return -1;
  }
  // Cannot wrap: take is at most what is left, and new content resets the offset. At the end the
  // read gives 0.
  const std::size_t left = g_content.size() - g_offset;
  const std::size_t take = n < left ? n : left;
  std::memcpy(buf, g_content.data() + g_offset, take);
  g_offset += take;
  return static_cast<ssize_t>(take);
}

int MemClose(int) { return 0; }

int MemStat(const char*, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0644;
  st->st_size = static_cast<off_t>(g_content.size());
  return 0;
}

void NoConsole(const char*, size_t) {}

}  // namespace

void ServeMemoryFile(const std::string& content) {
  g_content = content;
  g_offset = 0;
  PlatformOps& ops = Platform();
  ops.open = MemOpen;
  ops.read = MemRead;
  ops.close = MemClose;
  ops.stat = MemStat;
  ops.consoleWrite = NoConsole;
}

}  // namespace kestro::fuzz
