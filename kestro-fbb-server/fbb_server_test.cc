/*
 * Tests the FBB mail server at three depths: its parsing and formatting functions on plain
 * strings, AppendToImport on real files, and the whole program, run as a child or through
 * FbbServerMain. For the program tests, Server builds a data directory, a settings file and a
 * directory for req.txt; a run reads the request and appends its reply to mail.in. The tests look
 * at both files, because the request may go only once the reply is filed. FullDisk and the lstat
 * hook change the Platform() table of this process, so a test that sets one must call
 * RestoreLinuxPlatform before it relies on the real calls again.
 */
#include "kestro-fbb-server/fbb_server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A request file in FBB's form: LF after the first two lines, CR LF in the
// body, an empty line and /EX.
std::string RequestFile(const std::string& sender, const std::string& title,
                        const std::vector<std::string>& body) {
  // KESTRO becomes request.server, and so the name after "<" in the replies expected below.
  std::string text = "SP KESTRO < " + sender + "\n" + title + "\n";
  for (const std::string& line : body) text += line + "\r\n";
  return text + "\r\n/EX\n";
}

// The first word decides, after an optional "WP": "73 de Q1ABC" gives nothing, while "Q1ABC Q2BBC"
// gives Q1ABC. A "?" counts only as a word of its own, so "Q1ABC?" is no call. What follows "/" or
// "-" is cut, and a word of digits alone, of letters alone or of twelve characters is refused.
TEST(CallOfLine, Table) {
  struct Case {
    const char* line;
    const char* call;
  };
  const Case cases[] = {
      {"Q1ABC", "Q1ABC"},
      {"q1abc", "Q1ABC"},
      {"Q1ABC ?", "Q1ABC"},
      {"  Q1ABC?  ", ""},
      {"Q1ABC\r", "Q1ABC"},
      {"Q1AB/P", "Q1AB"},
      {"Q1ABC-7 ?", "Q1ABC"},
      {"WP q1abc", "Q1ABC"},
      {"Q1ABC please", "Q1ABC"},
      {"?", ""},
      {"", ""},
      {"HELLO", ""},
      {"73 de Q1ABC", ""},
      {"Q1ABC Q2BBC", "Q1ABC"},
      {"@Q1ABC", ""},
      {"Q1<AB>", ""},
      {"*Q1ABC", ""},
      {"Q1ABC ? ?", "Q1ABC"},
      {"Q1ABCDEFGHIJ", ""},
      {"Q1\tABC", ""},
      {"/EX", ""},
      {"73", ""},
      {"ABC", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CallOfLine(c.line), c.call) << c.line;
}

TEST(ParseMailRequest, FbbRequestFile) {
  MailRequest request;
  std::string error;
  // Lines that hold no call are passed over without failing the request, so greetings and
  // signatures may stand between calls; the calls found keep their order.
  ASSERT_TRUE(ParseMailRequest(
      RequestFile("Q1USR", "who is", {"Q1ABC", "q2bbc ?", "thanks", "", "73"}), &request, &error))
      << error;
  EXPECT_EQ(request.server, "KESTRO");
  EXPECT_EQ(request.sender, "Q1USR");
  EXPECT_EQ(request.title, "who is");
  EXPECT_EQ(request.calls, (std::vector<std::string>{"Q1ABC", "Q2BBC"}));
}

TEST(ParseMailRequest, StopsAtExAndCapsCalls) {
  // The "/EX" in the middle ends the message, so Q2BBC after it is never read, although
  // RequestFile adds a second "/EX" at the end.
  std::vector<std::string> body = {"Q1ABC", "/EX", "Q2BBC"};
  MailRequest request;
  std::string error;
  ASSERT_TRUE(ParseMailRequest(RequestFile("Q1USR", "t", body), &request, &error));
  EXPECT_EQ(request.calls, (std::vector<std::string>{"Q1ABC"}));
  body.clear();
  // Q0AB to Q29AB are thirty different calls, so a count of 20 comes from the cap and not from
  // repeated calls being dropped.
  for (int i = 0; i < 30; ++i) body.push_back("Q" + std::to_string(i) + "AB");
  ASSERT_TRUE(ParseMailRequest(RequestFile("Q1USR", "t", body), &request, &error));
  EXPECT_EQ(request.calls.size(), kMaxMailCalls);
}

TEST(ParseMailRequest, RefusesWhatNamesNoSender) {
  // The last two texts do name a sender: one fails on SB in place of SP, the other because no
  // server name stands before "<".
  const std::string cases[] = {
      "",
      "SP KESTRO\nt\n",
      "SP KESTRO < \nt\n",
      "SP KESTRO < Q1<X>\nt\n",
      "SB KESTRO < Q1USR\nt\n",
      "SP < Q1USR\nt\n",
  };
  for (const std::string& text : cases) {
    MailRequest request;
    std::string error;
    EXPECT_FALSE(ParseMailRequest(text, &request, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
  MailRequest request;
  std::string error;
  // The sender loses both its "-3" and the "@Q1BBS" part, which leaves Q1USR as the address of the
  // reply. The text has no "/EX" either: the end of the file ends the body as well.
  ASSERT_TRUE(ParseMailRequest("SP KESTRO < Q1USR-3 @Q1BBS\nt\nQ1ABC\r\n", &request, &error));
  EXPECT_EQ(request.sender, "Q1USR");
}

TEST(ImportMessage, TextCannotEndTheMessage) {
  MailRequest request;
  request.server = "KESTRO";
  request.sender = "Q1USR";
  request.title = "who is";
  // Each CR LF becomes LF, both spellings of "/EX" get a blank in front, and "x", 1Ah, "y" closes
  // up to "xy". The last line comes without a line end and must get one, or the closing "/EX"
  // would be glued to "end".
  EXPECT_EQ(ImportMessage(request, "Call = Q1ABC\r\n/EX\r\n/ex more\r\nLoc = x\x1ay\r\n\r\nend"),
            "SP Q1USR < KESTRO\nRe: who is\nCall = Q1ABC\n /EX\n /ex more\nLoc = xy\n\nend\n/EX\n");
  request.title = "";
  // Without a title the reply gets a fixed one with no "Re: " before it, and an empty text adds no
  // blank line ahead of "/EX".
  EXPECT_EQ(ImportMessage(request, ""), "SP Q1USR < KESTRO\nKestro White Pages\n/EX\n");
  // The title line is held to 60 characters: "Re: " takes 4 and leaves 56 of the 70.
  request.title = std::string(70, 'x');
  EXPECT_EQ(ImportMessage(request, "a\r\n"),
            "SP Q1USR < KESTRO\nRe: " + std::string(56, 'x') + "\na\n/EX\n");
}

// Eight processes append five messages each to one file. A message has 2000 lines of 15 bytes,
// about 30 KB, which gives writers time to collide if the lock does not keep them apart.
TEST(AppendToImport, ConcurrentMessagesStayWhole) {
  TempDir dir;
  const std::string import = dir.File("mail.in");
  constexpr int kWriters = 8;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string message = "SP Q" + std::to_string(w) + "USR < KESTRO\nt\n";
      for (int i = 0; i < 2000; ++i) message += std::to_string(w) + " line of text\n";
      message += "/EX\n";
      std::string error;
      for (int k = 0; k < 5; ++k) {
        // The result travels in the exit status, since a failed EXPECT in a child would not reach
        // the parent. _exit keeps the child from going on with the fork loop and from running the
        // exit handlers it inherited.
        if (!AppendToImport(import, message, &error)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal fails WIFEXITED, so a crash is not taken for a status of 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string bytes = ReadFile(import);
  // Every message is one run of its writer's lines.
  std::size_t at = 0;
  int messages = 0;
  while (at < bytes.size()) {
    ASSERT_EQ(bytes.compare(at, 4, "SP Q"), 0) << at;
    const char writer = bytes[at + 4];
    // No text line holds "/EX", so the first one found from here on is this message's own end.
    const std::size_t end = bytes.find("/EX\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string body = bytes.substr(at, end - at);
    // Writer 0's message is searched for a line of writer 1, each other writer's for a line of
    // writer 0.
    EXPECT_EQ(body.find(std::string("\n") + static_cast<char>(writer == '0' ? '1' : '0') + " "),
              std::string::npos);
    at = end + 4;
    ++messages;
  }
  // A message lost or overwritten by another would leave fewer than 8 * 5 = 40.
  EXPECT_EQ(messages, kWriters * 5);
}

// A working setup of its own for each test. The program runs in sdir, as FBB runs a server in its
// server directory, while the data, the settings and mail.in lie outside it.
struct Server {
  Server() {
    testing::MakeDataDir(dir.path);
    // The location on file is "/EX" itself, which checks that a value taken from the records
    // cannot end the reply.
    WriteFile(dir.File("wp/1C.WP"), "C~Q1ABC Q~Q1BBS O~261223 E~270323 N~Ann Z~99901 L~/EX\r\n");
    testing::MakeDirectory(dir.File("sdir"));
    WriteFile(dir.File("k.conf"), "workdir = " + dir.path +
                                      "\nkestro = " + testing::KestroBinary() +
                                      "\nimport = " + dir.File("mail.in") + "\n");
  }
  testing::RunResult Run(const std::string& request) {
    // Written anew for each run, because a run that files its reply deletes the request.
    WriteFile(dir.File("sdir/req.txt"), request);
    testing::RunOptions options;
    options.binary = KESTRO_FBB_SERVER_BINARY;
    options.env = {{"KESTRO_PG_CONF", dir.File("k.conf")}};
    return testing::Run(dir.File("sdir"), {"req.txt"}, options);
  }
  TempDir dir;
};

// Standard error and the log are held apart, so that a test can ask for the reason in the one and
// nothing in the other.
struct Logged {
  int status = -1;
  std::string err;  // standard error
  std::string log;  // what went to the system log, one line each
};

// The build that logs to "kestro-log" where it runs, with `request` as
// the request file.
Logged RunLogged(const Server& server, const std::string& request) {
  WriteFile(server.dir.File("sdir/req.txt"), request);
  // The sink has to be there before the program starts, as messages are sent while it runs. It
  // lies in sdir because that is the directory the program runs in.
  testing::LogSink sink(server.dir.File("sdir/kestro-log"));
  const testing::Captured run = testing::RunCaptured(
      {KESTRO_FBB_SERVER_TESTLOG_BINARY, "req.txt"},
      {"KESTRO_PG_CONF=" + server.dir.File("k.conf")}, server.dir.File("sdir"), 10000);
  Logged logged{run.status, run.err, ""};
  for (const std::string& message : sink.Messages(500))
    logged.log += testing::LogLine(message) + "\n";
  return logged;
}

TEST(KestroFbbServer, AnswersEachCallInOneMessage) {
  Server server;
  // Two calls and a line without one give a single message: one "SP" line, two answers, one "/EX".
  // "Location = /EX" stays as it is, since only a line that begins with "/EX" could end the
  // message.
  const testing::RunResult run =
      server.Run(RequestFile("Q1USR", "WP please", {"Q1ABC ?", "Q9ZZZ", "cheers"}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadFile(server.dir.File("mail.in")),
            "SP Q1USR < KESTRO\nRe: WP please\n"
            // No samd runs here: each call's answer says so first.
            "Licence data not available now, tell the sysop\n"
            "Wpage data\n==========\nCall     = Q1ABC\nName     = Ann\nHome BBS = Q1BBS\n"
            "Zipcode  = 99901\nLocation = /EX\nUpdated  = 261223\nExpires  = 270323\n\n"
            "Sysop note\n\n"
            "Licence data not available now, tell the sysop\n"
            "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\n\nSysop note\n/EX\n");
  EXPECT_FALSE(testing::PathExists(server.dir.File("sdir/req.txt")));
  // The exact listing also shows that the lookups left no work files in the data directory.
  EXPECT_EQ(testing::ListDirectory(server.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "help", "k.conf", "mail.in", "sdir", "wp"}));
}

// A message without a call still counts as answered: the hint is filed and status 0 lets FBB
// delete the request, where 10 would keep it.
TEST(KestroFbbServer, NoCallGetsTheHint) {
  Server server;
  EXPECT_EQ(server.Run(RequestFile("Q1USR", "hello", {"hello there"})).exitStatus, 0);
  EXPECT_EQ(ReadFile(server.dir.File("mail.in")),
            "SP Q1USR < KESTRO\nRe: hello\n*** What ?\nWP ? for help\n\n"
            "Put one call sign on each line of the message.\n/EX\n");
}

// Every run that files no reply keeps the request file and exits 10, for
// which FBB keeps the request message; the settings are read first.
TEST(KestroFbbServer, UnfiledRepliesKeepTheRequest) {
  struct Case {
    const char* name;
    std::string settings;  // empty: the good ones
    std::string request;
    const char* why;  // in the line for the sysop
  };
  const std::string good = RequestFile("Q1USR", "t", {"Q1ABC"});
  // The second case breaks both the settings and the request and expects the reason of the
  // settings, which pins the order in which they are read.
  const Case cases[] = {
      {"broken settings", "workdir = relative\n", good, "must be an absolute path"},
      {"broken settings, garbage request", "workdir = relative\n", "garbage\n",
       "must be an absolute path"},
      {"garbage request", "", "garbage\n", "does not begin with"},
      {"no import directory", "import", good, "mail.in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    // "import" is a mark and not settings text: it stands for good settings whose import file lies
    // in a directory that does not exist.
    if (c.settings == "import") {
      WriteFile(server.dir.File("k.conf"),
                "workdir = " + server.dir.path + "\nkestro = " + testing::KestroBinary() +
                    "\nimport = " + server.dir.File("none/mail.in") + "\n");
    } else if (!c.settings.empty()) {
      WriteFile(server.dir.File("k.conf"), c.settings);
    }
    const Logged run = RunLogged(server, c.request);
    EXPECT_EQ(run.status, 10);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.log.find(c.why), std::string::npos) << run.log;
    // The request must stay byte for byte, as a later run has to read it again.
    EXPECT_EQ(ReadFile(server.dir.File("sdir/req.txt")), c.request);
    EXPECT_FALSE(testing::PathExists(server.dir.File("mail.in")));
  }
  TempDir dir;
  testing::RunOptions options;
  options.binary = KESTRO_FBB_SERVER_BINARY;
  // Status 2 is kept for a call without the file argument; settings that cannot be found count as
  // an unfiled reply, 10.
  EXPECT_EQ(testing::Run(dir.path, {}, options).exitStatus, 2);
  options.env = {{"KESTRO_PG_CONF", dir.File("none.conf")}};
  EXPECT_EQ(testing::Run(dir.path, {"none.txt"}, options).exitStatus, 10);
}

// A disk that fills up during the append, through the platform's writes to
// the import file: the first `wholeWrites` writes go through, the next
// takes `partBytes` of its bytes, then every write fails with ENOSPC.
struct FullDisk {
  // The hook is a static function without an object, so its state is static too. The file is known
  // by its inode, because a write sees a descriptor and no path.
  static inline ino_t import = 0;
  static inline int wholeWrites = 0;
  static inline std::size_t partBytes = 0;
  static ssize_t Write(int fd, const void* bytes, size_t n) {
    struct stat st {};
    // Writes to other files must go through, or the run would fail before it reached the import
    // file. The real call is taken from LinuxPlatform(), since Platform().write is this function
    // and would call itself.
    if (::fstat(fd, &st) != 0 || st.st_ino != import) return LinuxPlatform().write(fd, bytes, n);
    if (wholeWrites > 0) {
      --wholeWrites;
      return LinuxPlatform().write(fd, bytes, n);
    }
    // A short write as a nearly full disk gives it: with partBytes 100, a write of 529 bytes
    // returns 100, and the next one fails. A write no longer than partBytes fails whole.
    if (partBytes > 0 && n > partBytes) {
      const ssize_t done = LinuxPlatform().write(fd, bytes, partBytes);
      partBytes = 0;
      return done;
    }
    errno = ENOSPC;
    return -1;
  }
  // The file must exist already, because its inode is read here. If stat fails, ASSERT_EQ leaves
  // only this function, and no hook is set.
  static void Install(const std::string& path, int whole, std::size_t part) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    import = st.st_ino;
    wholeWrites = whole;
    partBytes = part;
    Platform().write = Write;
  }
};

TEST(AppendToImport, FullDiskLeavesTheFileAsFound) {
  const std::string before = "SP Q0USR < KESTRO\nt\nan earlier reply\n/EX\n";
  const std::string message = "SP Q1USR < KESTRO\nRe: t\n" + std::string(500, 'x') + "\n/EX\n";
  // The disk takes nothing, one byte, a part, or all but the last of the 529 bytes; in each case
  // the file must come back to its old length.
  const std::size_t parts[] = {0, 1, 100, message.size() - 1};
  for (const std::size_t part : parts) {
    SCOPED_TRACE(part);
    TempDir dir;
    const std::string import = dir.File("mail.in");
    WriteFile(import, before);
    FullDisk::Install(import, 0, part);
    std::string error;
    EXPECT_FALSE(AppendToImport(import, message, &error));
    // Taken off before the second append, which needs writes that succeed.
    RestoreLinuxPlatform();
    EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    EXPECT_EQ(ReadFile(import), before);
    // The next reply begins a message of its own.
    ASSERT_TRUE(AppendToImport(import, message, &error)) << error;
    EXPECT_EQ(ReadFile(import), before + message);
  }
}

// FBB takes the import file in (and deletes it) between the open and the
// lock: the message goes to a new file under the name, not to the old one.
TEST(AppendToImport, FileTakenAwayIsOpenedAfresh) {
  TempDir dir;
  // The lambda below captures nothing, so it can reach these paths only as statics.
  static std::string importPath;
  static std::string takenPath;
  importPath = dir.File("mail.in");
  takenPath = dir.File("taken");
  WriteFile(importPath, "old\n");
  // The first lstat of the import path moves the file away before it answers. Once `taken` exists,
  // later calls pass straight through, so the file made afresh stays in place. A rename instead of
  // a delete keeps the old file readable for the check that nothing was added to it.
  Platform().lstat = [](const char* path, struct stat* st) {
    if (importPath == path && !testing::PathExists(takenPath)) {
      EXPECT_EQ(::rename(importPath.c_str(), takenPath.c_str()), 0);
    }
    return LinuxPlatform().lstat(path, st);
  };
  std::string error;
  EXPECT_TRUE(AppendToImport(importPath, "SP Q1USR < KESTRO\nt\n/EX\n", &error)) << error;
  RestoreLinuxPlatform();
  EXPECT_EQ(ReadFile(takenPath), "old\n");
  EXPECT_EQ(ReadFile(importPath), "SP Q1USR < KESTRO\nt\n/EX\n");
}

// The whole program on a disk that fills up: no half message, and the
// request is kept until a later run files its reply.
TEST(KestroFbbServer, FullDiskKeepsTheRequest) {
  Server server;
  const std::string import = server.dir.File("mail.in");
  const std::string before = "SP Q0USR < KESTRO\nt\nan earlier reply\n/EX\n";
  WriteFile(import, before);
  const std::string request = RequestFile("Q1USR", "WP please", {"Q1ABC"});
  WriteFile(server.dir.File("sdir/req.txt"), request);
  const std::string conf = "KESTRO_PG_CONF=" + server.dir.File("k.conf");
  // putenv keeps the pointer and makes no copy, so this buffer must live until the unsetenv below.
  std::vector<char> confVar(conf.begin(), conf.end());
  confVar.push_back('\0');
  ASSERT_EQ(::putenv(confVar.data()), 0);
  // A full path, since FbbServerMain runs in the test's own directory here and not in sdir.
  const std::string requestPath = server.dir.File("sdir/req.txt");
  std::vector<char> arg(requestPath.begin(), requestPath.end());
  arg.push_back('\0');
  char program[] = "kestro-fbb-server";
  char* argv[] = {program, arg.data(), nullptr};
  // The hook works only inside this process, which is why FbbServerMain is called directly. 20
  // bytes reach just past the 18-byte "SP" line, so a missing cut would leave a visible half
  // message.
  FullDisk::Install(import, 0, 20);
  EXPECT_EQ(FbbServerMain(2, argv), 10);
  RestoreLinuxPlatform();
  EXPECT_EQ(ReadFile(import), before);
  EXPECT_EQ(ReadFile(requestPath), request);
  // Room again: the reply is filed after the earlier one, whole.
  EXPECT_EQ(FbbServerMain(2, argv), 0);
  ::unsetenv("KESTRO_PG_CONF");
  const std::string after = ReadFile(import);
  // ASSERT, because compare throws when it starts past the end: this check proves that `after` is
  // at least as long as `before`.
  ASSERT_EQ(after.compare(0, before.size(), before), 0) << after;
  const std::string head = "SP Q1USR < KESTRO\nRe: WP please\n";
  EXPECT_EQ(after.compare(before.size(), head.size(), head), 0) << after;
  EXPECT_EQ(after.compare(after.size() - 5, 5, "\n/EX\n"), 0) << after;
  EXPECT_FALSE(testing::PathExists(requestPath));
}

// As above on a real 64 KB tmpfs that the import file fills (root only: it
// mounts one in a mount namespace of this process's own).
TEST(KestroFbbServer, RealFullDiskKeepsTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // The mount tree is made private right after the unshare; a shared one would pass the tmpfs on
  // to the system outside. The process stays in the new namespace after this test.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  Server server;
  const std::string small = server.dir.File("small");
  testing::MakeDirectory(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const std::string import = small + "/mail.in";
  WriteFile(server.dir.File("k.conf"), "workdir = " + server.dir.path + "\nkestro = " +
                                           testing::KestroBinary() + "\nimport = " + import + "\n");
  // An earlier reply that ends a few bytes short of a page, and a filler
  // that takes every other page.
  const std::string before = "SP Q0USR < KESTRO\nt\n" + std::string(4000, 'y') + "\n/EX\n";
  // 4025 bytes, which leave 71 free in the page. The reply's first lines fit there and the rest
  // does not, so the real disk gives a short write too. It must be written before the filler takes
  // the other pages.
  WriteFile(import, before);
  {
    const int fd = ::open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string page(4096, 'f');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ::close(fd);
  }
  const std::string request = RequestFile("Q1USR", "WP please", {"Q1ABC", "Q9ZZZ"});
  WriteFile(server.dir.File("sdir/req.txt"), request);
  const std::vector<std::string> argv = {KESTRO_FBB_SERVER_BINARY, "req.txt"};
  const std::vector<std::string> env = {"KESTRO_PG_CONF=" + server.dir.File("k.conf")};
  // This run uses the build whose log can be read, to find the reason; the run after the disk has
  // room again uses the ordinary one.
  const Logged full = RunLogged(server, request);
  EXPECT_EQ(full.status, 10);
  EXPECT_NE(full.log.find(std::strerror(ENOSPC)), std::string::npos) << full.log;
  EXPECT_EQ(ReadFile(import), before);
  EXPECT_EQ(ReadFile(server.dir.File("sdir/req.txt")), request);
  // The filler's descriptor is closed already, so the unlink really gives its pages back.
  ASSERT_EQ(::unlink((small + "/filler").c_str()), 0);
  const testing::Captured run = testing::RunCaptured(argv, env, server.dir.File("sdir"), 10000);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string after = ReadFile(import);
  const std::string head = before + "SP Q1USR < KESTRO\n";
  EXPECT_EQ(after.compare(0, head.size(), head), 0) << after;
  EXPECT_EQ(after.compare(after.size() - 5, 5, "\n/EX\n"), 0) << after;
  EXPECT_FALSE(testing::PathExists(server.dir.File("sdir/req.txt")));
  // Unmounted before `server` and its directory go out of scope; MNT_DETACH succeeds even if
  // something still holds the mount.
  EXPECT_EQ(::umount2(small.c_str(), MNT_DETACH), 0);
}

}  // namespace
}  // namespace kestro::adapter
