#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace {

using kestro::testing::ReadFile;
using kestro::testing::TempDir;
using kestro::testing::WriteFile;

struct Output {
  std::string out;
  std::string err;
  int status = -1;  // exit status; -1 when killed
  double seconds = 0;
};

// Runs argv with exactly `env` as its environment, in `dir`, and kills it
// after `killMs`. Standard error is kept apart unless `mergeErr`.
Output Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& dir, int killMs, bool mergeErr = false) {
  Output result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, mergeErr ? outPipe[1] : errPipe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << argv[0];
    return result;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
    if (elapsed >= killMs) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(killMs - elapsed)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!killed && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

// A Kestro data directory with the sample files.
struct Data {
  Data() {
    WriteFile(dir.File("KESTRO.CFG"), "help/\r\nwp/\r\nN\r\nSysop note\r\n");
    kestro::testing::MakeDirectory(dir.File("help"));
    WriteFile(dir.File("help/kestro.rep"), "Help text\r\n");
    kestro::testing::MakeDirectory(dir.File("wp"));
    WriteFile(dir.File("wp/1C.WP"), ReadFile(kestro::testing::SourceDir() + "/examples/wp/1C.WP"));
  }
  std::string Conf(const std::string& host) const {
    return "# test\nworkdir = " + dir.path + "\nkestro = " + kestro::testing::KestroBinary() +
           "\nhost = " + host + "\n";
  }
  TempDir dir;
};

const char kFound[] =
    "Wpage data\r\n==========\r\nCall     = Q1ABC\r\nName     = Ann\r\n"
    "Home BBS = Q1BBS.#QX.QQ.NOAM\r\nZipcode  = 99901\r\nLocation = Sampleville QX\r\n"
    "Updated  = 940312\r\nExpires  = 950312\r\n\r\nSysop note\r\n";

// FBB: its argument vector, its environment passed on.
Output RunFbb(const Data& data, const std::vector<std::string>& words, const std::string& conf) {
  std::vector<std::string> argv = {KESTRO_PG_BINARY, "Q1USR-0", "0", "3616", "0"};
  argv.insert(argv.end(), words.begin(), words.end());
  return Spawn(
      argv,
      {"KESTRO_PG_CONF=" + conf, "SAMAPI_DIR=" + data.dir.File("no-sam"), "PATH=/usr/bin:/bin"},
      data.dir.File("help"), 10000);
}

TEST(KestroPgFbb, Replies) {
  Data data;
  WriteFile(data.dir.File("k.conf"), data.Conf("fbb"));
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      {{"Q1ABC"}, kFound},
      {{"q1abc\r"}, kFound},
      {{"Q$I9Z"}, "Sorry, Q1USR, no Wpage data on file for Q$$I9Z\r\n\r\nSysop note\r\n"},
      {{}, "*** What ?\r\nWP ? for help\r\n"},
      {{"Q1\x1b", "x"}, "*** What ?\r\nWP ? for help\r\n"},
  };
  for (const Case& c : cases) {
    const Output out = RunFbb(data, c.words, data.dir.File("k.conf"));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, "");
  }
  EXPECT_EQ(kestro::testing::ListDirectory(data.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "help", "k.conf", "wp"}));
}

TEST(KestroPgFbb, MissingOrBrokenSettingsTellBoth) {
  Data data;
  const Output missing = RunFbb(data, {"Q1ABC"}, data.dir.File("none.conf"));
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "WP service not configured, tell the sysop\r\n");
  EXPECT_EQ(missing.err, "kestro-pg: " + data.dir.File("none.conf") +
                             ": cannot read: No such file or directory\n");
  WriteFile(data.dir.File("k.conf"), "workdir = " + data.dir.path + "\nhost = dos\n");
  const Output broken = RunFbb(data, {"Q1ABC"}, data.dir.File("k.conf"));
  EXPECT_EQ(broken.out, "WP service not configured, tell the sysop\r\n");
  EXPECT_EQ(broken.err,
            "kestro-pg: " + data.dir.File("k.conf") + ": line 2: host must be fbb or linbpq\n");
}

TEST(KestroPgFbb, KestroFailureTellsBoth) {
  Data data;
  ::unlink(data.dir.File("KESTRO.CFG").c_str());
  WriteFile(data.dir.File("k.conf"), data.Conf("fbb"));
  const Output out = RunFbb(data, {"Q1ABC"}, data.dir.File("k.conf"));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "WP service not available, tell the sysop\r\n");
  EXPECT_EQ(out.err,
            "kestro-pg: kestro gave no reply: *** Kestro ERROR *** Bad or missing setup file, "
            "have you edited KESTRO.CFG ?\n");
}

TEST(KestroPgFbb, KestroBesideItByDefault) {
  Data data;
  WriteFile(data.dir.File("k.conf"), "workdir = " + data.dir.path + "\n");
  const Output out = RunFbb(data, {"Q1ABC"}, data.dir.File("k.conf"));
  // The build puts kestro-pg in its own folder, without kestro beside it.
  const std::string pg = KESTRO_PG_BINARY;
  EXPECT_EQ(out.out, "WP service not available, tell the sysop\r\n");
  EXPECT_EQ(out.err, "kestro-pg: cannot start " + pg.substr(0, pg.rfind('/')) +
                         "/kestro: No such file or directory\n");
}

TEST(KestroPg, HelpAndVersion) {
  const Output help = Spawn({KESTRO_PG_BINARY, "--help"}, {}, "/", 5000);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\n--help "), std::string::npos);
  const Output version = Spawn({KESTRO_PG_BINARY, "--version"}, {}, "/", 5000);
  EXPECT_EQ(version.out, "kestro-pg " KESTRO_VERSION " (Kestro)\n");
  const Output usage = Spawn({KESTRO_PG_BINARY}, {}, "/", 5000);
  EXPECT_EQ(usage.status, 2);
}

// LinBPQ as its sources describe it: `/bin/sh -c "PATH CALL INDEX 0 0
// INPUT"` with an empty environment, in LinBPQ's own directory (here /),
// the input cut at ";" and at 80 bytes with CR removed, standard output and
// error both to the user, killed after 5 s; the telnet side turns CR into
// CR LF.
struct LinBpq {
  static Output Run(const std::string& call, const std::string& line) {
    std::string input;
    for (const char c : line.substr(0, line.find(';'))) {
      if (c != '\r') input += c;
    }
    input = input.substr(0, 80);
    const std::string command =
        std::string(KESTRO_PG_STANDIN_BINARY) + " " + call + " 0 0 0 " + input;
    Output out = Spawn({"/bin/sh", "-c", command}, {}, "/", 5000, true);
    return out;
  }
  static std::string Telnet(const std::string& bytes) {
    std::string shown;
    for (const char c : bytes) {
      shown += c;
      if (c == '\r') shown += '\n';
    }
    return shown;
  }
};

TEST(KestroPgLinBpq, StandInRuns) {
  Data data;
  const std::string conf = KESTRO_PG_STANDIN_CONF;
  kestro::testing::MakeDirectory(conf.substr(0, conf.rfind('/')));
  WriteFile(conf, data.Conf("linbpq"));
  struct Case {
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"Q1ABC\r", kFound},
      {"q1abc;touch /tmp/x", kFound},
      {"Q9ZZZ", "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nSysop note\r\n"},
      {"", "*** What ?\r\nWP ? for help\r\n"},
  };
  for (const Case& c : cases) {
    const Output out = LinBpq::Run("Q1USR", c.line);
    EXPECT_EQ(out.status, 0) << c.line;
    EXPECT_LT(out.seconds, 2.0) << c.line;
    EXPECT_EQ(out.out.find('\n'), std::string::npos) << "lines must end in CR alone";
    EXPECT_EQ(LinBpq::Telnet(out.out), c.shown) << c.line;
  }
  const Output info = LinBpq::Run("Q1USR", "I");
  EXPECT_NE(LinBpq::Telnet(info.out).find("Your sysop  has provided this Vantor server"),
            std::string::npos)
      << info.out;
  ::unlink(conf.c_str());
}

TEST(KestroPgLinBpq, NoSettingsUnderAnEmptyEnvironment) {
  const std::string conf = KESTRO_PG_STANDIN_CONF;
  ::unlink(conf.c_str());
  const Output out = LinBpq::Run("Q1USR", "Q1ABC");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "kestro-pg: " + conf +
                         ": cannot read: No such file or directory\n"
                         "WP service not configured, tell the sysop\r\n");
}

}  // namespace
