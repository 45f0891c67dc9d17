// Two unprivileged users of one group share the Kestro data directory, as
// the BBS's users share /var/lib/kestro. One asks through kestro-pg; the
// other watches the directory with inotify and goes for each reply file
// the moment it appears: it opens it to read, opens it to rewrite it (and
// keeps rewriting until the asker has read it), or else puts a file of its
// own in its place. The asker must get its true answer or the service
// line, never planted text, and the watcher must never read a reply.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace {

using kestro::testing::MonotonicSeconds;
using kestro::testing::TempDir;
using kestro::testing::WriteFile;

// No samd answers in this test, so a call's answer begins with the
// licence-data line.
const char kFound[] =
    "Licence data not available now, tell the sysop\r\n"
    "Wpage data\r\n==========\r\nCall     = Q1ABC\r\nName     = Ann\r\n"
    "Home BBS = Q1BBS.#QX.QQ.NOAM\r\nZipcode  = 99901\r\nLocation = Sampleville QX\r\n"
    "Updated  = 940312\r\nExpires  = 950312\r\n\r\nSysop note\r\n";
const char kNotAvailable[] = "WP service not available, tell the sysop\r\n";

// Longer than any true answer, so that it covers one written before it.
std::string Planted() {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "Name     = PLANTED\r\n";
  return text;
}

struct Ids {
  uid_t watcher = 0;
  uid_t asker = 0;
  gid_t group = 0;
};

// Two user ids and a group id that no account and no group names.
Ids UnusedIds() {
  Ids ids;
  uid_t uid = 47000;
  while (::getpwuid(uid) != nullptr) ++uid;
  ids.watcher = uid++;
  while (::getpwuid(uid) != nullptr) ++uid;
  ids.asker = uid;
  gid_t gid = 47000;
  while (::getgrgid(gid) != nullptr) ++gid;
  ids.group = gid;
  return ids;
}

// In a child: the user `uid` whose one group is `gid`.
bool Become(uid_t uid, gid_t gid) {
  return ::setgroups(1, &gid) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// What the watcher managed, over all the replies it saw.
struct Watched {
  int seen = 0;      // reply files that appeared
  int read = 0;      // opened for reading
  int written = 0;   // opened for writing
  int replaced = 0;  // a file of its own put in the reply's place
};

// One reply file `name` has appeared in `dir`.
void Attack(const std::string& dir, const std::string& name, int serial, Watched* watched) {
  const std::string path = dir + "/" + name;
  const std::string planted = Planted();
  ++watched->seen;
  const int reader = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (reader >= 0) {
    ++watched->read;
    ::close(reader);
  }
  const int writer = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) {
    ++watched->written;
    // Over whatever kestro writes, until the asker has read it and
    // removed it.
    const double end = MonotonicSeconds() + 3;
    struct stat st {};
    while (::fstat(writer, &st) == 0 && st.st_nlink > 0 && MonotonicSeconds() < end)
      (void)::pwrite(writer, planted.data(), planted.size(), 0);
    ::close(writer);
    return;
  }
  const std::string own = dir + "/.planted-" + std::to_string(serial);
  const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::write(fd, planted.data(), planted.size());
  ::close(fd);
  // Swapped, so that only a reply still there counts; the reply then
  // stands under the watcher's name.
  if (::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
    ++watched->replaced;
  ::unlink(own.c_str());
}

// The watcher's life, in its child: watches `dir` until `stop` closes,
// then reports on `report`.
[[noreturn]] void Watch(const std::string& dir, int ready, int report, int stop) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) ::_exit(3);
  (void)::write(ready, "!", 1);
  ::close(ready);
  Watched watched;
  int serial = 0;
  for (;;) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    alignas(inotify_event) char events[8192];
    const ssize_t n = ::read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".OUT") == 0)
        Attack(dir, name, serial++, &watched);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  const std::string text = std::to_string(watched.seen) + " " + std::to_string(watched.read) + " " +
                           std::to_string(watched.written) + " " + std::to_string(watched.replaced);
  (void)::write(report, text.data(), text.size());
  ::_exit(0);
}

// kestro-pg as FBB starts it, as the user `ids.asker`: what it printed.
std::string Ask(const std::string& kestroPg, const std::string& conf, const std::string& noSam,
                const Ids& ids) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const std::string settings = "KESTRO_PG_CONF=" + conf;
  const std::string samDir = "SAMAPI_DIR=" + noSam;
  const char* const argv[] = {kestroPg.c_str(), "Q1USR-0", "0", "3616", "0", "Q1ABC", nullptr};
  const char* const envp[] = {settings.c_str(), samDir.c_str(), "PATH=/usr/bin:/bin", nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 ||
        ::chdir("/") != 0 || !Become(ids.asker, ids.group))
      ::_exit(126);
    ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string printed;
  const double end = MonotonicSeconds() + 10;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const double left = end - MonotonicSeconds();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) {
      ::kill(pid, SIGKILL);
      printed += "[killed]";
      break;
    }
    char bytes[4096];
    const ssize_t n = ::read(out[0], bytes, sizeof bytes);
    if (n <= 0) break;
    printed.append(bytes, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printed += "[status]";
  return printed;
}

std::string Copy(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to);
  ::chmod(to.c_str(), 0755);
  return to;
}

TEST(KestroPgTwoUsers, AWatcherInTheGroupNeitherReadsNorChangesAnotherUsersReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as two users";
  const Ids ids = UnusedIds();
  struct Case {
    const char* what;
    mode_t mode;
    bool onlyTrueAnswers;  // nothing the watcher can do costs the answer
  };
  const Case cases[] = {
      {"the package's data directory", 03775, true},
      // The watcher may put its own file in the reply's place, or remove
      // it: the asker then gets the service line.
      {"a data directory without the sticky bit", 02775, false},
  };
  constexpr int kAsked = 20;
  for (const Case& c : cases) {
    TempDir root;
    const std::string kestro = Copy(kestro::testing::KestroBinary(), root.File("kestro"));
    const std::string kestroPg = Copy(KESTRO_PG_BINARY, root.File("kestro-pg"));
    const std::string data = root.File("data");
    kestro::testing::MakeDirectory(data);
    kestro::testing::MakeDataDir(data);
    ASSERT_EQ(::chown(data.c_str(), 0, ids.group), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    WriteFile(root.File("k.conf"), "workdir = " + data + "\nkestro = " + kestro + "\nhost = fbb\n");

    int ready[2], report[2], stop[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t watcher = ::fork();
    if (watcher == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      ::close(stop[1]);
      if (!Become(ids.watcher, ids.group)) ::_exit(126);
      Watch(data, ready[1], report[1], stop[0]);
    }
    ::close(ready[1]);
    ::close(report[1]);
    ::close(stop[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << c.what << ": the watcher did not start";
    ::close(ready[0]);

    int found = 0;
    int unavailable = 0;
    int planted = 0;
    std::string other;  // the first answer that is neither
    for (int i = 0; i < kAsked; ++i) {
      const std::string printed = Ask(kestroPg, root.File("k.conf"), root.File("no-sam"), ids);
      if (printed.find("PLANTED") != std::string::npos) ++planted;
      if (printed == kFound) {
        ++found;
      } else if (printed == kNotAvailable) {
        ++unavailable;
      } else if (other.empty()) {
        other = printed;
      }
    }
    EXPECT_EQ(planted, 0) << c.what;
    EXPECT_EQ(found + unavailable, kAsked) << c.what << ": " << other;
    if (c.onlyTrueAnswers) {
      EXPECT_EQ(found, kAsked) << c.what;
    }

    ::close(stop[1]);
    std::string text;
    char bytes[128];
    for (ssize_t n; (n = ::read(report[0], bytes, sizeof bytes)) > 0;)
      text.append(bytes, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(watcher, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    Watched watched;
    std::istringstream counts(text);
    ASSERT_TRUE(counts >> watched.seen >> watched.read >> watched.written >> watched.replaced)
        << c.what << ": " << text;
    // The watcher saw every reply come, and could open none.
    EXPECT_EQ(watched.seen, kAsked) << c.what;
    EXPECT_EQ(watched.read, 0) << c.what;
    EXPECT_EQ(watched.written, 0) << c.what;
    if (c.onlyTrueAnswers) {
      EXPECT_EQ(watched.replaced, 0) << c.what;
    }
    std::printf(
        "%s: %d of %d true answers, %d planted; the watcher read %d, wrote %d, "
        "replaced %d\n",
        c.what, found, kAsked, planted, watched.read, watched.written, watched.replaced);
  }
}

}  // namespace
