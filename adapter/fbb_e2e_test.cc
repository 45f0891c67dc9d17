// Kestro on the real FBB (xfbbd from Debian's fbb package), on loopback in
// a scratch directory: users log in over TCP, set their White Pages data,
// the White Pages are exported from the wp.sys FBB wrote, and users ask
// through PG WP and through a message to the mail server.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kestro/state.h"
#include "testing/hosts.h"
#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace {

using kestro::testing::YyMmDd;

using kestro::testing::ListDirectory;
using kestro::testing::MonotonicSeconds;
using kestro::testing::ReadFile;
using kestro::testing::Spawn;
using kestro::testing::SpawnOptions;
using kestro::testing::TempDir;
using kestro::testing::WaitFor;
using kestro::testing::WriteFile;

constexpr char kXfbbd[] = "/usr/sbin/xfbbd";
// The PG program and the mail server ask without samd (SAMAPI_DIR names
// no directory), so a call's answer says so first.
const std::string kNoLicence = "Licence data not available now, tell the sysop\r\n";

// One telnet user of the BBS, logged in as `call`.
struct User : kestro::testing::TelnetUser {
  // Returns once the call is sent, without waiting for a prompt, because a new user is asked
  // questions first. A known user's test must wait for kPrompt itself before its first Command, or
  // that reply would begin with the login text.
  User(int port, const std::string& call) : TelnetUser(port) {
    Until("Callsign : ");
    Send(call + "\r");
  }
  // The reply to one command line, up to the BBS prompt.
  std::string Command(const std::string& line) {
    Send(line + "\r");
    return Until(kPrompt);
  }
  // Only the tail of the prompt. What precedes it on the line, such as "(1) Q1BBS BBS ", stays in
  // the reply, so exact comparisons append the whole prompt.
  static constexpr const char* kPrompt = "(H for help) >\r\n";
};

class RealFbb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kXfbbd, X_OK) != 0) return;
    root = new TempDir;
    const std::string r = root->path;
    const auto ok = [](int status, const char* what) {
      if (status != 0) ADD_FAILURE() << what << " failed: " << status;
      return status == 0;
    };
    SpawnOptions here;
    here.dir = r;
    here.log = r + "/setup.log";
    if (!ok(WaitFor(Spawn({"/bin/cp", "-a", "/etc/ax25/fbb", r + "/conf"}, {}, here), 20),
            "copying /etc/ax25/fbb") ||
        !ok(WaitFor(Spawn({"/bin/cp", "-a", "/var/lib/ax25/fbb", r + "/data"}, {}, here), 20),
            "copying /var/lib/ax25/fbb"))
      return;
    for (const char* dir : {"pg", "sdir", "docs", "filter", "kestro", "kestro/wp", "kestro/help"})
      kestro::testing::MakeDirectory(r + "/" + dir);
    port = kestro::testing::FreeTcpPort();
    WriteFile(
        r + "/fbb.conf",
        "version = FBB7.0.11\ncallsign = Q1BBS.#QX.QQ.NOAM\nssid = 1\nqraloc = JN03QL\n"
        "city = Testville\nname = Sysop\nsysop = Q1SYS\nsysmail = Q1SYS\nwpcalls = Q1SYS\n"
        "server = KESTRO kestro-fbb-server Kestro White Pages\n"
        "data = " +
            r + "/data\nconfig = " + r + "/conf\nmessages = " + r +
            "/data/mail\n"
            "compressed = " +
            r + "/data/binmail\nfbbdos = *,*," + r +
            "/data/fbbdos,*,*,*,*,*\n"
            "yapp = " +
            r + "/data/fbbdos/yapp\ndocs = " + r + "/docs\npg = " + r +
            "/pg\n"
            "fdir = " +
            r + "/filter\nsdir = " + r +
            "/sdir\n"
            "tdir = /usr/lib/x86_64-linux-gnu/fbb/tool\nimport = " +
            r +
            "/data/mail/mail.in\n"
            "logs = OK\ntest = NO\nfbbfwd = OK 160\nfbbcomp = OK 3\naskinfo = OK\nmask = 3616\n"
            "security = 0 4 59\nwarning = 255\nhousekeeping = 2\ntimeout = 10 20\n"
            "maxdownload = 0 0\nlocaltime = 0\nbeacon = 8\nscroll = 1500 1500 1500\n"
            "maxbids = 30000\nlifetime = 30\nzipcode = 00000\n");
    // The shipped telnet-only port.sys, with the one line docs/hosts.md
    // says to change set to this test's port.
    std::string ports = ReadFile(kestro::testing::SourceDir() + "/examples/fbb/port.sys");
    const std::string telnet = "\n1 9 127.0.0.1 6300\n";
    const std::size_t at = ports.find(telnet);
    if (at == std::string::npos || ports.find(telnet, at + 1) != std::string::npos) {
      ADD_FAILURE() << "examples/fbb/port.sys has no one line \"1 9 127.0.0.1 6300\"";
      return;
    }
    ports.replace(at, telnet.size(), "\n1 9 127.0.0.1 " + std::to_string(port) + "\n");
    WriteFile(r + "/conf/port.sys", ports);
    // Telnet users from this machine, new calls too, with no password.
    WriteFile(r + "/conf/passwd.sys", ReadFile(r + "/conf/passwd.sys") + "127.0.0.1 +\n");
    env = {"FBBCONF=" + r + "/fbb.conf", "KESTRO_PG_CONF=" + r + "/kestro-pg.conf",
           "SAMAPI_DIR=" + r + "/no-sam", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
    // The first start asks before it creates each data file, and reads a
    // whole buffer per answer: `yes Y` keeps answering. It exits 2 when
    // all is well.
    int answers[2];
    if (::pipe2(answers, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    SpawnOptions feeder = here;
    feeder.outputFd = answers[1];
    const pid_t yes = Spawn({"/usr/bin/yes", "Y"}, {}, feeder);
    ::close(answers[1]);
    SpawnOptions first = here;
    first.inputFd = answers[0];
    first.log = r + "/init.log";
    const int init = WaitFor(Spawn({kXfbbd, "-v", "-n", "-i"}, env, first), 30);
    ::close(answers[0]);
    ::kill(yes, SIGKILL);
    ::waitpid(yes, nullptr, 0);
    if (init != 2) {
      ADD_FAILURE() << "xfbbd -i gave " << init << ":\n"
                    << ReadFile(r + "/init.log").substr(0, 4000);
      return;
    }
    if (!StartFbb()) return;
    // Users who set their White Pages data.
    Register("Q1ABC", "Ann", "Sampleville QX", "99901", "Q1BBS");
    // FBB keeps the home BBS without its route.
    Register("Q2BBC", "Bert", "Testford", "99902", "Q1BBS.#QX.QQ.NOAM");
    Register("Q1USR", "Uma", "Userton", "99903", "Q1BBS");
    StopFbb();

    // The export from the wp.sys FBB wrote, by the maintenance script.
    const std::string source = kestro::testing::SourceDir();
    std::vector<std::string> scriptEnv = env;
    scriptEnv.push_back("KESTRO_WP_OUT=" + r + "/kestro/wp");
    scriptEnv.push_back(std::string("KESTRO_WP=") + KESTRO_WP_BINARY);
    SpawnOptions script = here;
    script.log = r + "/export.log";
    exported =
        WaitFor(Spawn({"/bin/sh", source + "/examples/fbb/30_kestro-wp"}, scriptEnv, script), 30);
    if (exported != 0) {
      ADD_FAILURE() << "export: " << ReadFile(r + "/export.log");
      return;
    }
    WriteFile(r + "/kestro/KESTRO.CFG", "help/\r\nwp/\r\nN\r\nHave a good day\r\n");
    WriteFile(r + "/kestro/help/kestro.rep", "Send WP and a call sign.\r\n");
    WriteFile(r + "/kestro-pg.conf", "workdir = " + r + "/kestro\nkestro = " +
                                         kestro::testing::KestroBinary() + "\nhost = fbb\n");
    if (::symlink(KESTRO_PG_BINARY, (r + "/pg/wp").c_str()) != 0 ||
        ::symlink(KESTRO_FBB_SERVER_BINARY, (r + "/sdir/kestro-fbb-server").c_str()) != 0)
      ADD_FAILURE() << "symlink";
    if (!StartFbb()) return;
    // What kestro-wp.service runs, with its rounds an hour apart: a change
    // reaches the White Pages on the events of wp.sys's directory.
    SpawnOptions watcher = here;
    watcher.log = r + "/watch.log";
    watch = Spawn({KESTRO_WP_BINARY, "watch", "--fbb", r + "/data/wp/wp.sys", "--out",
                   r + "/kestro/wp", "--every", "3600"},
                  env, watcher);
  }

  static void TearDownTestSuite() {
    // The guard matters beyond tidiness: watch is -1 when nothing was started, and kill() with -1
    // signals every process the caller may signal. The watcher must end by itself with status 0
    // after SIGTERM; a signal death or a timeout gives -1 and fails here.
    if (watch > 0) {
      ::kill(watch, SIGTERM);
      EXPECT_EQ(WaitFor(watch, 10), 0) << ReadFile(root->path + "/watch.log");
      watch = -1;
    }
    StopFbb();
    // Deleted last, because the watcher and xfbbd work on files inside it and the message above
    // reads the log there. After a skipped suite root is null, and deleting null does nothing.
    delete root;
    root = nullptr;
  }

  // Starts xfbbd and returns true only when the telnet port accepts, so a user can connect right
  // away. If it does not listen within 20 s, or ends early, the process is stopped and pid goes
  // back to -1, which SetUp checks.
  static bool StartFbb() {
    const std::string r = root->path;
    SpawnOptions daemon;
    daemon.dir = r;
    daemon.log = r + "/xfbbd.log";
    pid = Spawn({kXfbbd, "-v", "-n"}, env, daemon);
    if (pid < 0) {
      ADD_FAILURE() << "cannot start xfbbd";
      return false;
    }
    // Ready when the telnet port accepts.
    if (kestro::testing::WaitForListener(port, 20, pid)) return true;
    ADD_FAILURE() << "xfbbd does not listen on " << port << ":\n" << ReadFile(r + "/xfbbd.log");
    StopFbb();
    return false;
  }

  static void StopFbb() {
    // Makes a second call do nothing, as when a failed start has already cleaned up before the
    // teardown. It also keeps the initial -1 away from kill(), where it would mean every process.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    (void)WaitFor(pid, 10);
    pid = -1;
  }

  // A new user's first login: FBB asks for the name, the city, the home
  // BBS (unless it has one) and the ZIP code, in turn.
  static void Register(const std::string& call, const std::string& name, const std::string& city,
                       const std::string& zip, const std::string& home) {
    // The answers are matched to the questions by index, so FBB may leave one out or ask in
    // another order. The same index runs through the marks passed to UntilAny below; a new
    // question has to be added in both places.
    User user(port, call);
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"first name :", name},
        {"(without ZIP code !)    :", city},
        {"HomeBBS    :", home},
        {"ZIP code   :", zip}};
    // Four questions and the prompt take five rounds at most; the limit of six stops a dialogue
    // that keeps repeating a question.
    for (int asked = 0; asked < 6; ++asked) {
      std::size_t which = 0;
      const std::string got = user.UntilAny(
          {answers[0].first, answers[1].first, answers[2].first, answers[3].first, User::kPrompt},
          &which);
      // The prompt is mark 4, equal to answers.size(), and means the questions are over. A timeout
      // gives 5, the number of marks, and leaves the loop as well, with the failure already
      // recorded by UntilAny.
      if (which >= answers.size()) break;
      user.Send(answers[which].second + "\r");
    }
    // Sets the home BBS by command in every case, as FBB does not always ask for it at login.
    EXPECT_NE(user.Command("NH " + home).find("Thank you"), std::string::npos);
    user.Send("B\r");
    // Waiting for the farewell means FBB has handled the logout before the connection is dropped
    // and the caller goes on, perhaps to stop the daemon.
    user.Until("welcome back.\r\n");
  }

  void SetUp() override {
    if (::access(kXfbbd, X_OK) != 0) {
      // CI installs fbb (.ci/run): there, a missing xfbbd is a fault, not a skip.
      const char* ci = std::getenv("CI");
      // An empty CI variable counts as not set, so the test is then skipped.
      if (ci != nullptr && *ci != '\0') FAIL() << kXfbbd << " is not installed under CI";
      GTEST_SKIP() << kXfbbd << " is not installed (Debian package fbb): real-FBB tests skipped";
    }
    // These assertions are fatal because the tests dereference root and connect to the port
    // without further checks.
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(exported, 0);
    ASSERT_GT(pid, 0) << "xfbbd is not running";
  }

  // The reply kestro itself writes for this request, run by hand in the
  // data directory.
  static std::string KestroReply(const std::string& request) {
    kestro::testing::RunOptions options;
    options.env = {{"SAMAPI_DIR", root->path + "/no-sam"}};
    // The request carries Q1USR, the same call the tests log in with, since a reply can address
    // the user by call, as in "Sorry, Q1USR".
    kestro::testing::Run(root->path + "/kestro", {"@BYHAND", "<Q1USR>", "*" + request}, options);
    // Read and then removed, so that the next call cannot pick up an old reply and the directory
    // listings compared in the tests do not change.
    const std::string reply = ReadFile(root->path + "/kestro/BYHAND.OUT");
    ::unlink((root->path + "/kestro/BYHAND.OUT").c_str());
    return reply;
  }

  static TempDir* root;
  static std::vector<std::string> env;
  static int port;
  static pid_t pid;
  static pid_t watch;
  static int exported;
};

TempDir* RealFbb::root = nullptr;
std::vector<std::string> RealFbb::env;
int RealFbb::port = -1;
pid_t RealFbb::pid = -1;
pid_t RealFbb::watch = -1;
int RealFbb::exported = -1;

TEST_F(RealFbb, ExportOfFbbsOwnWpSys) {
  const std::string r = root->path;
  EXPECT_EQ(ListDirectory(r + "/kestro/wp"), (std::vector<std::string>{"1C.WP", "7R.WP"}));
  // Written today; FBB's housekeeping would drop them 90 days on.
  const time_t now = ::time(nullptr);
  std::string today = YyMmDd(now);
  const std::string file = ReadFile(r + "/kestro/wp/1C.WP");
  // The users were registered during the suite setup. If midnight UTC has passed since, the file
  // bears yesterday's date, one day or 86400 s back.
  if (file.find(" O~" + today + " ") == std::string::npos) today = YyMmDd(now - 86400);
  const std::size_t e = file.find(" E~");
  ASSERT_NE(e, std::string::npos);
  // Skips the three characters of " E~" and takes the six digits of YYMMDD. The value read from
  // the file goes into the expected text, so the comparison covers the rest; the date itself is
  // checked separately below.
  const std::string expiry = file.substr(e + 3, 6);
  EXPECT_EQ(file, "C~Q1ABC Q~Q1BBS O~" + today + " E~" + expiry +
                      " N~Ann Z~99901 L~Sampleville QX\r\n"
                      "C~Q2BBC Q~Q1BBS O~" +
                      today + " E~" + expiry + " N~Bert Z~99902 L~Testford\r\n");
  // Ninety days from the day of writing, which is 89 from now when midnight has passed: a record
  // written on the 1st and checked on the 2nd expires 89 days after the check.
  EXPECT_TRUE(expiry == YyMmDd(now + time_t{90} * 86400) ||
              expiry == YyMmDd(now + time_t{89} * 86400))
      << expiry;
  EXPECT_EQ(ReadFile(r + "/kestro/wp/7R.WP"),
            "C~Q1USR Q~Q1BBS O~" + today + " E~" + expiry + " N~Uma Z~99903 L~Userton\r\n");
}

TEST_F(RealFbb, PgWpRepliesReachTheUserByteForByte) {
  const std::string found = KestroReply("Q1ABC");
  const std::string head =
      "Wpage data\r\n==========\r\nCall     = Q1ABC\r\nName     = Ann\r\nHome BBS = Q1BBS\r\n";
  ASSERT_EQ(found.substr(0, head.size()), head);
  EXPECT_NE(found.find("\r\nLocation = Sampleville QX\r\n"), std::string::npos) << found;
  EXPECT_EQ(found.substr(found.size() - 19), "\r\nHave a good day\r\n");
  const std::string prompt = "(1) Q1BBS BBS (H for help) >\r\n";
  struct Case {
    std::string typed;
    std::string shown;
  };
  const Case cases[] = {
      {"PG WP Q1ABC", kNoLicence + found},
      {"pg wp q1abc", kNoLicence + found},
      {"WP Q1ABC", kNoLicence + found},
      {"PG WP Q9ZZZ",
       kNoLicence + "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nHave a good day\r\n"},
      {"PG WP ?", "Send WP and a call sign.\r\n" + kestro::kVersionLine + "\r\n"},
      {"PG WP I", KestroReply("I")},
      {"PG WP", "*** What ?\r\nWP ? for help\r\n"},
      // Not a call: the hint, though FBB expands "$I" to the user's name.
      {"PG WP 'Q$I9Z'", "*** What ?\r\nWP ? for help\r\n"},
      {"PG WP Q1ABC-7", kNoLicence + found},
      {"PG WP Q1ABC/P please", kNoLicence + found},
      // Kestro's own marks from the user stay inside the request.
      {"PG WP '@EVIL <Q9BAD> *Q1ABC'", "*** What ?\r\nWP ? for help\r\n"},
      {"PG WP \"Q1ABC\x01\"", "*** What ?\r\nWP ? for help\r\n"},
  };
  const std::vector<std::string> before = ListDirectory(root->path + "/kestro");
  User user(port, "Q1USR");
  user.Until(User::kPrompt);
  for (const Case& c : cases) {
    EXPECT_EQ(user.Command(c.typed), c.shown + prompt) << c.typed;
  }
  EXPECT_EQ(ListDirectory(root->path + "/kestro"), before);
  EXPECT_EQ(ListDirectory(root->path + "/pg"), (std::vector<std::string>{"wp"}));
  user.Send("B\r");
}

TEST_F(RealFbb, MailServerRepliesByMessage) {
  User user(port, "Q1USR");
  user.Until(User::kPrompt);
  user.Send("SP KESTRO\r");
  user.Until("message to KESTRO : \r\n");
  user.Send("Who are they\r");
  user.Until("on a blank line) : \r\n");
  // A call with an SSID and more words, as users write them.
  user.Send("Q1ABC ?\rQ9ZZZ\rq2bbc-5 please\r73\r/EX\r");
  user.Until(User::kPrompt);
  user.Send("B\r");
  user.Until("welcome back.\r\n");

  // FBB takes the import file in and files the reply for the user.
  const std::string expected = kNoLicence + KestroReply("Q1ABC") + "\r\n" + kNoLicence +
                               KestroReply("Q9ZZZ") + "\r\n" + kNoLicence + KestroReply("Q2BBC");
  std::string shown;
  const double end = MonotonicSeconds() + 120;
  while (shown.empty() && MonotonicSeconds() < end) {
    User reader(port, "Q1USR");
    reader.Until(User::kPrompt);
    const std::string list = reader.Command("L");
    const std::size_t at = list.find(" KESTRO ");
    if (at == std::string::npos) {
      reader.Send("B\r");
      ::sleep(1);
      continue;
    }
    EXPECT_NE(list.substr(at).find("Re: Who are they"), std::string::npos) << list;
    const std::size_t line = list.rfind('\n', at) + 1;
    const std::string number = list.substr(line, list.find(' ', line) - line);
    // OP toggles FBB's paging; it is on for a new user.
    if (reader.Command("OP").find("no paging") == std::string::npos) reader.Command("OP");
    shown = reader.Command("R " + number);
    reader.Send("B\r");
  }
  ASSERT_FALSE(shown.empty()) << "no reply message from KESTRO within 120 s";
  EXPECT_NE(shown.find("From        : KESTRO\r\nTo          : Q1USR\r\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Subject     : Re: Who are they\r\n"), std::string::npos) << shown;
  const std::size_t start = shown.find("times so far in this BBS).\r\n\r\n");
  const std::size_t stop = shown.find("\r\n         --- End of message#");
  ASSERT_NE(start, std::string::npos) << shown;
  ASSERT_NE(stop, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(start + 30, stop - start - 30), expected);
}

// Searches through the real FBB, by a PG program of their own: a wrapper
// that points kestro-pg at a samd serving here, so that the other cases keep
// their answers without SAM.
TEST_F(RealFbb, PgSearchesReachTheUserByteForByte) {
  const std::string r = root->path;
  TempDir sam;
  const std::string db = sam.File("sam.db");
  const std::string run = sam.File("run");
  kestro::testing::Captured c =
      kestro::testing::RunCaptured({KESTRO_SAMD_BINARY, "import", "--db", db, "--uls",
                                    kestro::testing::SourceDir() + "/samd/testdata/fcc"},
                                   {}, sam.path, 60000, true);
  ASSERT_EQ(c.status, 0) << c.out;
  c = kestro::testing::RunCaptured({KESTRO_SAMD_BINARY, "add", "--db", db, "Q8DLR", "last=DOLLAR$",
                                    "first=Al", "city=Captown", "state=QX"},
                                   {}, sam.path, 60000, true);
  ASSERT_EQ(c.status, 0) << c.out;
  SpawnOptions options;
  options.log = sam.File("serve.log");
  const pid_t serve =
      Spawn({KESTRO_SAMD_BINARY, "serve", "--db", db}, {"SAMAPI_DIR=" + run}, options);
  for (int i = 0; i < 500 && ::access((run + "/samapi-99.sock").c_str(), F_OK) != 0; ++i)
    ::usleep(10000);
  WriteFile(r + "/pg/ws",
            "#!/bin/sh\nSAMAPI_DIR=" + run + " exec " + KESTRO_PG_BINARY + " \"$@\"\n");
  ASSERT_EQ(::chmod((r + "/pg/ws").c_str(), 0755), 0);
  const std::string prompt = "(1) Q1BBS BBS (H for help) >\r\n";
  const std::string help =
      "Search by name and place: S LAST,FIRST,CITY,STATE,ZIP\r\n"
      "  Each field matches the start of the whole name or place, in any case\r\n"
      "  (S VAN D finds VAN DYKE, S DYKE does not); leave fields empty\r\n"
      "  (S ,,SPRINGFIELD,IL). Give LAST, CITY or ZIP; a field alone\r\n"
      "  needs 2 characters.\r\n"
      "Search by call: ? for one character, * at the end for the rest,\r\n"
      "  at least 3 letters or digits (Q1AB?, Q?ABC, Q1A*).\r\n";
  const struct {
    std::string typed;
    std::string shown;
  } cases[] = {
      {"PG WS S JACKSON,LINDA", "AE4JLZ Extra     LINDA D JACKSON       FAIRVIEW FL\r\n"},
      {"pg ws s ,,riverside,ca", "K0QB   Extra     LISA R JONES          RIVERSIDE CA\r\n"},
      {"PG WS K0Q?", "K0QB   Extra     LISA R JONES          RIVERSIDE CA\r\n"},
      // "$" doubled on the way, and shown once.
      {"PG WS S DOLLAR", "Q8DLR            AL DOLLAR$            CAPTOWN QX (added here)\r\n"},
      {"PG WS S NOBODY", "No call matches\r\n"},
      {"PG WS S '%,,_'", "No call matches\r\n"},
      {"PG WS S", help},
  };
  User user(port, "Q1USR");
  user.Until(User::kPrompt);
  for (const auto& k : cases) EXPECT_EQ(user.Command(k.typed), k.shown + prompt) << k.typed;
  const std::string sorry =
      "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nHave a good day\r\n" + prompt;
  EXPECT_EQ(user.Command("PG WS Q9ZZZ"), sorry);
  ::kill(serve, SIGTERM);
  EXPECT_EQ(WaitFor(serve, 10), 0);
  EXPECT_EQ(user.Command("PG WS S JACKSON"), "Search not available\r\n" + prompt);
  // samd stopped: a lookup still answers, and says that it has no licence
  // data.
  EXPECT_EQ(user.Command("PG WS Q9ZZZ"), kNoLicence + sorry);
  user.Send("B\r");
  ::unlink((r + "/pg/ws").c_str());
}

// xfbbd started directly runs no maintenance script: the new user's White
// Pages reach the .WP files through kestro-wp watch.
TEST_F(RealFbb, ANewUsersWhitePagesAnswerWithinAMinute) {
  ASSERT_GT(watch, 0);
  const double start = MonotonicSeconds();
  // Looked for in Kestro's White Pages (naming N) while the user registers.
  std::thread registering([] { Register("Q3NEW", "Nina", "Newtown", "99904", "Q1BBS"); });
  const std::string file = root->path + "/kestro/wp/2W.WP";
  double seen = -1;
  double wrote = 0;  // wp.sys's last change then, on the same clock
  while (seen < 0 && MonotonicSeconds() < start + 60) {
    if (kestro::testing::PathExists(file) &&
        ReadFile(file).find("C~Q3NEW Q~Q1BBS ") != std::string::npos) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      struct stat st {};
      ::stat((root->path + "/data/wp/wp.sys").c_str(), &st);
      seen = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
      wrote =
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    }
    ::usleep(10000);
  }
  registering.join();
  ASSERT_GE(seen, 0) << "not within 60 s; watch: " << ReadFile(root->path + "/watch.log");
  std::printf("kestro-wp watch: FBB's new user was in the White Pages %.3f s after its write\n",
              seen - wrote);
  User user(port, "Q1USR");
  user.Until(User::kPrompt);
  std::string shown;
  while (MonotonicSeconds() < start + 60) {
    shown = user.Command("PG WP Q3NEW");
    if (shown.find("Call     = Q3NEW\r\n") != std::string::npos) break;
    ::sleep(1);
  }
  user.Send("B\r");
  const std::string reply = KestroReply("Q3NEW");
  EXPECT_EQ(shown, kNoLicence + reply + "(1) Q1BBS BBS (H for help) >\r\n")
      << "no answer within 60 s; watch: " << ReadFile(root->path + "/watch.log");
  EXPECT_NE(reply.find("Name     = Nina\r\n"), std::string::npos) << reply;
  std::printf("kestro-wp watch: the new user answered %.1f s after the first login\n",
              MonotonicSeconds() - start);
}

}  // namespace
