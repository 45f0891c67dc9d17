/*
 * Derives each path from the database path alone, by a suffix or, for temporary files, by a dotted
 * name in the same directory. TemporaryFileTemplate and RemoveLeftovers share one name pattern:
 * the second rebuilds the prefix that the first writes, then reads the process id after it, so the
 * two must change together.
 */
#include "samd/filename.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace samd {

namespace {

std::string BasePart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process id in a leftover's name after the "KIND-" prefix; 0 for the
// older form, which has none.
pid_t LeftoverProcess(const std::string& rest) {
  std::size_t i = 0;
  std::int64_t pid = 0;
  // The bound is tested before each digit is added, so the 64-bit value cannot overflow however
  // long the digits run.
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && pid < (1 << 30))
    pid = pid * 10 + (rest[i++] - '0');
  // "12-Ab3dEf" gives 12; "Ab3dEf" has no leading digits and "123456" no dash after them, so both
  // give 0.
  if (i == 0 || i >= rest.size() || rest[i] != '-') return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string DatabaseDirectory(const std::string& databasePath) {
  return kestro::ParentDirectory(databasePath);
}

std::string WriterLockPath(const std::string& databasePath) { return databasePath + ".lock"; }

std::string AnswerTablePath(const std::string& databasePath) { return databasePath + ".table"; }

std::string FetchRecordPath(const std::string& databasePath) { return databasePath + ".fetch"; }

std::string TemporaryFileTemplate(const std::string& databasePath, const char* kind) {
  // Staying in the database's directory keeps the file on the same filesystem, which the import's
  // rename over the database needs.
  return DatabaseDirectory(databasePath) + "/." + BasePart(databasePath) + "." + kind + "-" +
         std::to_string(::getpid()) + "-XXXXXX";
}

bool MakeTemporaryFile(const std::string& databasePath, const char* kind, std::string* path,
                       std::string* error) {
  std::string name = TemporaryFileTemplate(databasePath, kind);
  // mkostemp writes the chosen letters over the X's in `name` itself, so `name` is the real path
  // afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a temporary file in " + DatabaseDirectory(databasePath) + ": " +
             std::strerror(errno);
    return false;
  }
  ::close(fd);
  *path = name;
  return true;
}

int RemoveLeftovers(const std::string& databasePath) {
  const std::string dir = DatabaseDirectory(databasePath);
  const std::string base = BasePart(databasePath);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  // Names are gathered first and unlinked after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    for (const char* kind : {"import", "stage", "table", "fetch"}) {
      const std::string prefix = "." + base + "." + kind + "-";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      // Signal 0 sends nothing and only tests that the process exists. A number since reused by
      // another process keeps its leftover.
      const pid_t pid = LeftoverProcess(name.substr(prefix.size()));
      // EPERM: the process lives, under another user.
      if (pid == 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) gone.push_back(name);
    }
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : gone) removed += ::unlink((dir + "/" + name).c_str()) == 0;
  return removed;
}

}  // namespace samd
