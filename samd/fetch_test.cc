#include "samd/fetch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>

#include "samd/database.h"
#include "samd/ised.h"
#include "samd/ops.h"
#include "samd/samd_testing.h"
#include "samd/status.h"
#include "samd/update.h"
#include "samd/writer.h"

namespace samd {
namespace {

using testing::ChildProcess;
using testing::CountsText;
using testing::ReadFile;
using testing::TempDir;
using testing::UlsLicence;
using testing::WriteFile;
using testing::WriteUlsZip;

// An HTTP server on 127.0.0.1 that serves a folder, and names each path
// asked for on standard error. A file with a NAME.short beside it is sent
// with a Content-Length twice its size, and the connection then closed: a
// download cut short. NAME.endless: 64 KiB blocks without end, without a
// Content-Length (up to 16 GiB). NAME.trickle: a byte every 50 ms (for
// up to 10 minutes). NAME.drop: the connection closed with no answer.
const char kServer[] = R"py(
import http.server, os, sys, time
os.chdir(sys.argv[1])
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        print(self.path, file=sys.stderr, flush=True)
        path = self.translate_path(self.path)
        if os.path.exists(path + ".endless") or os.path.exists(path + ".trickle"):
            endless = os.path.exists(path + ".endless")
            self.send_response(200)
            self.end_headers()
            try:
                for _ in range(1 << 18 if endless else 12000):
                    self.wfile.write(b"\0" * 65536 if endless else b"P")
                    self.wfile.flush()
                    if not endless:
                        time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
            return
        if os.path.exists(path + ".drop"):
            self.close_connection = True
            return
        if os.path.exists(path + ".short"):
            body = open(path, "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(2 * len(body)))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        super().do_GET()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

struct HttpServer {
  TempDir logs;
  std::unique_ptr<ChildProcess> child;
  std::string url;
  explicit HttpServer(const std::string& root) {
    child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c", kServer, root},
        std::vector<std::string>{}, "", logs.path);
    for (int i = 0; i < 500 && url.empty(); ++i) {
      const std::string out = ReadFile(child->outFile);
      if (out.find('\n') != std::string::npos) {
        url = "http://127.0.0.1:" + out.substr(0, out.find('\n'));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
};

std::string* g_log = nullptr;
void CaptureLog(const char* bytes, std::size_t n) { g_log->append(bytes, n); }

UlsLicence Person(const std::string& usi, const std::string& call) {
  UlsLicence l = testing::Person(usi, call);
  l.city = "TESTVILLE";
  return l;
}

std::string CityOf(const std::string& db, const std::string& call) {
  Database d;
  std::string error;
  SamRecord r;
  bool found = false;
  EXPECT_TRUE(OpenForLookups(db, &d, &error)) << error;
  EXPECT_TRUE(FindRecord(d, call, &r, &found, &error)) << error;
  CloseDatabase(&d);
  return found ? r.city : "-";
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site_.File("complete"));
    std::filesystem::create_directories(site_.File("daily"));
    log_.clear();
    g_log = &log_;
    Ops().writeLog = CaptureLog;
  }
  void TearDown() override { RestoreRealOps(); }

  void Daily(const std::string& name, const std::vector<UlsLicence>& licences,
             const std::string& created) {
    WriteUlsZip(site_.File("daily/l_am_" + name + ".zip"), licences, CountsText(created, true));
  }

  // One run as `samd fetch` makes it, on the given day.
  bool Fetch(Date today, FetchPlan* plan, std::string* report, std::string* error) {
    FetchOptions options;
    options.databasePath = db_;
    options.baseUrl = server_->url;
    options.today = today;
    bool ok = FetchDownloads(options, plan, error);
    if (ok && (!plan->weekly.empty() || !plan->dailies.empty()))
      ok = ApplyFetched(options, *plan, report, error);
    RemoveFetched(*plan);
    return ok;
  }

  TempDir site_, dir_;
  std::string db_ = dir_.File("sam.db");
  std::string log_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(FetchTest, WeeklyThenEachDailySince) {
  const UlsLicence a = Person("1", "QA1AAA"), b = Person("2", "QB2BBB"), c = Person("3", "QC3CCC");
  WriteUlsZip(site_.File("complete/l_amat.zip"), {a, b, c},
              CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  UlsLicence a1 = a, b1 = b, c1 = c;
  a1.city = "MONDAY";
  b1.city = "TUESDAY";
  c1.city = "WEDNESDAY";
  Daily("sat", {a}, "Sat Jan 10 08:00:10 EST 2026");  // last week's, older than the weekly
  Daily("sun", {a}, "Sun Jan 11 08:00:10 EST 2026");
  Daily("mon", {a1}, "Mon Jan 12 08:00:10 EST 2026");
  Daily("wed", {c1}, "Wed Jan 14 08:00:10 EST 2026");
  Daily("thu", {a}, "Thu Jan  8 08:00:10 EST 2026");
  // Tuesday's is cut short on the server; Friday's download breaks off.
  Daily("tue", {b1}, "Tue Jan 13 08:00:10 EST 2026");
  const std::string tuesday = ReadFile(site_.File("daily/l_am_tue.zip"));
  WriteFile(site_.File("daily/l_am_tue.zip"), tuesday.substr(0, tuesday.size() - 40));
  Daily("fri", {a}, "Fri Jan  9 08:00:10 EST 2026");
  WriteFile(site_.File("daily/l_am_fri.zip.short"), "");
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty()) << ReadFile(server_->child->errFile);

  FetchPlan plan;
  std::string report, error;
  ASSERT_TRUE(Fetch(20260114, &plan, &report, &error)) << error;
  EXPECT_TRUE(plan.incomplete);
  const std::string base = server_->url;
  // (curl names the bytes missing, which depend on the zip's size.)
  const std::string cut = "samd: cannot download " + base + "/daily/l_am_fri.zip: transfer closed";
  const std::size_t at = log_.find(cut);
  ASSERT_NE(at, std::string::npos) << log_;
  EXPECT_EQ(log_.substr(0, at),
            "samd: " + base + "/daily/l_am_tue.zip is not a whole ULS zip (the file is neither a " +
                "folder nor a whole zip file (Not a zip archive)); nothing changed\n");
  EXPECT_EQ(log_.substr(log_.find("; nothing changed\n", at)),
            "; nothing changed\nsamd: the daily of Tue 13 Jan 2026 is missing from " + base +
                "/daily; 1 later dailies wait for it\n");
  EXPECT_NE(report.find("Edition \" 11 Jan 26 \".\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Applied the daily of Mon 12 Jan 2026 (" + base +
                        "/daily/l_am_mon.zip): 1 licence changed, 0 of them no longer active.\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(CityOf(db_, "QA1AAA"), "MONDAY");
  EXPECT_EQ(CityOf(db_, "QB2BBB"), "TESTVILLE");
  EXPECT_EQ(CityOf(db_, "QC3CCC"), "TESTVILLE");
  // The downloads are gone; the weekly's import left its answer table.
  EXPECT_EQ(testing::ListDirectory(dir_.path),
            (std::vector<std::string>{"sam.db", "sam.db.table"}));

  // Tuesday's whole now, and the weekly gone from the server: three days
  // on, only the dailies are fetched.
  Daily("tue", {b1}, "Tue Jan 13 08:00:10 EST 2026");
  std::filesystem::remove(site_.File("daily/l_am_fri.zip.short"));
  std::filesystem::remove(site_.File("complete/l_amat.zip"));
  log_.clear();
  ASSERT_TRUE(Fetch(20260114, &plan, &report, &error)) << error;
  EXPECT_FALSE(plan.incomplete) << log_;
  EXPECT_EQ(log_, "");
  EXPECT_EQ(CityOf(db_, "QB2BBB"), "TUESDAY");
  EXPECT_EQ(CityOf(db_, "QC3CCC"), "WEDNESDAY");
  DailyChain chain;
  ASSERT_TRUE(ReadDailyChain(db_, &chain, &error)) << error;
  EXPECT_EQ(chain.weekly, 20260111);
  EXPECT_EQ(chain.applied, (std::vector<Date>{20260112, 20260113, 20260114}));

  // Nothing new: nothing changes. A week on, the weekly is fetched again,
  // and a missing one is logged while the database stays.
  const std::string before = ReadFile(db_);
  ASSERT_TRUE(Fetch(20260115, &plan, &report, &error)) << error;
  EXPECT_TRUE(plan.weekly.empty() && plan.dailies.empty());
  ASSERT_TRUE(Fetch(20260118, &plan, &report, &error)) << error;
  EXPECT_TRUE(plan.incomplete);
  EXPECT_NE(log_.find("samd: cannot download " + base +
                      "/complete/l_amat.zip: The requested URL "
                      "returned error: 404; nothing changed\n"),
            std::string::npos)
      << log_;
  EXPECT_EQ(ReadFile(db_), before);
}

// Every download is bounded: one that sends without end stops at its size
// cap, one that trickles at its time limit, and each is logged and kept
// from the database; the run goes on with the next file.
TEST_F(FetchTest, DownloadsStopAtTheirBounds) {
  const UlsLicence a = Person("1", "QA1AAA");
  UlsLicence a1 = a;
  a1.city = "MONDAY";
  WriteUlsZip(site_.File("complete/l_amat.zip"), {a},
              CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  WriteFile(site_.File("complete/l_amat.zip.endless"), "");
  Daily("sun", {a}, "Sun Jan 11 08:00:10 EST 2026");
  WriteFile(site_.File("daily/l_am_sun.zip.trickle"), "");
  Daily("mon", {a1}, "Mon Jan 12 08:00:10 EST 2026");
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty()) << ReadFile(server_->child->errFile);

  FetchOptions options;
  options.databasePath = db_;
  options.baseUrl = server_->url;
  options.today = 20260112;
  options.weekly.maxBytes = 3 << 20;
  options.daily.maxSeconds = 1;
  FetchPlan plan;
  std::string error;
  // Without a weekly in the database, no daily is fetched.
  ASSERT_TRUE(FetchDownloads(options, &plan, &error)) << error;
  EXPECT_TRUE(plan.incomplete);
  EXPECT_TRUE(plan.weekly.empty());
  EXPECT_EQ(log_, "samd: cannot download " + server_->url +
                      "/complete/l_amat.zip: larger than 3 MiB; nothing changed\n");
  for (const std::string& path : plan.temporaries)
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << path;
  RemoveFetched(plan);

  // The weekly whole now: the trickling daily is given up after its
  // second, and the next one is applied (the others are missing).
  std::filesystem::remove(site_.File("complete/l_amat.zip.endless"));
  log_.clear();
  std::string report;
  ASSERT_TRUE(FetchDownloads(options, &plan, &error)) << error;
  EXPECT_TRUE(plan.incomplete);
  EXPECT_EQ(log_.substr(0, log_.find('\n') + 1),
            "samd: cannot download " + server_->url +
                "/daily/l_am_sun.zip: not done within 1 s; nothing changed\n");
  EXPECT_FALSE(plan.weekly.empty());
  ASSERT_EQ(plan.dailies.size(), 1u);
  ASSERT_TRUE(ApplyFetched(options, plan, &report, &error)) << error;
  RemoveFetched(plan);
  EXPECT_EQ(CityOf(db_, "QA1AAA"), "MONDAY");
}

// SIGTERM during a download ends it and the run at once: no daily is
// asked for after it, and nothing changes.
TEST_F(FetchTest, SigtermEndsTheDownloadAndTheRun) {
  const UlsLicence a = Person("1", "QA1AAA");
  WriteUlsZip(site_.File("complete/l_amat.zip"), {a},
              CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  Daily("sun", {a}, "Sun Jan 11 08:00:10 EST 2026");
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty()) << ReadFile(server_->child->errFile);
  const std::string samd = SAMD_BINARY;
  testing::ProcessResult r =
      testing::RunProgram({samd, "fetch", "--db", db_, "--url", server_->url, "--ised-url", "none"},
                          {"JOURNAL_STREAM="});
  ASSERT_TRUE(std::filesystem::exists(db_)) << r.err;
  // A week and more on, the new weekly trickles.
  WriteFile(site_.File("complete/l_amat.zip.trickle"), "");
  const std::string before = ReadFile(db_);
  const std::string asked = ReadFile(server_->child->errFile);
  TempDir logs;
  testing::ChildProcess fetch(
      {samd, "fetch", "--db", db_, "--url", server_->url, "--ised-url", "none"},
      {"JOURNAL_STREAM="}, "", logs.path);
  for (int i = 0; i < 1000 && ReadFile(server_->child->errFile).size() == asked.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(fetch.pid, SIGTERM);
  // Not for ever: the trickle would last ten minutes.
  const auto ended = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(fetch.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == fetch.pid;
  };
  for (int i = 0; i < 500 && !ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended()) << "still running after SIGTERM";
  EXPECT_EQ(fetch.Wait(), 1);
  EXPECT_EQ(ReadFile(fetch.errFile), "samd: fetch failed: interrupted while downloading " +
                                         server_->url + "/complete/l_amat.zip; nothing changed\n");
  EXPECT_EQ(ReadFile(server_->child->errFile).substr(asked.size()), "/complete/l_amat.zip\n");
  EXPECT_EQ(ReadFile(db_), before);
  // The record of the run, for samd status, beside them.
  EXPECT_EQ(testing::ListDirectory(dir_.path),
            (std::vector<std::string>{"sam.db", "sam.db.fetch", "sam.db.lock", "sam.db.table"}));
}

// `samd fetch` as the timer runs it: a weekly that is not a whole zip is
// logged, nothing is made, and the exit status says so.
TEST_F(FetchTest, TheCommand) {
  WriteFile(site_.File("complete/l_amat.zip"), "PK\x03\x04 not a whole zip");
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty());
  const std::string samd = SAMD_BINARY;
  testing::ProcessResult r = testing::RunProgram(
      {samd, "fetch", "--db", db_, "--url", server_->url + "/", "--ised-url", "none"},
      {"JOURNAL_STREAM="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string bad = server_->url +
                          "/complete/l_amat.zip is not a whole ULS zip (the file is neither a "
                          "folder nor a whole zip file (Not a zip archive))";
  EXPECT_EQ(r.err, "samd: " + bad + "; nothing changed\nsamd: fetch failed: " + bad +
                       "; no database was made\n");
  EXPECT_EQ(testing::ListDirectory(dir_.path), std::vector<std::string>{});
  r = testing::RunProgram({samd, "fetch", "--db", db_, "--url", "file:///etc"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "samd: --url takes an http:// or https:// address\nTry 'samd --help'.\n");
}

// A port on which nothing listens, as far as anyone can know.
std::string UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  ::close(fd);
  return bound ? std::to_string(ntohs(a.sin_port)) : "1";
}

// `samd fetch` that gets nothing says why, and fails; where there is no
// database it leaves no file at all, and a database it leaves as it was,
// with the run's record beside it.
TEST_F(FetchTest, ADownloadThatFailsSaysWhyAndLeavesNothing) {
  // Each way to fail is a folder of the server's (BASE/NAME) holding the
  // weekly and Canada's list, with what marks them; the dailies are not
  // there.
  const std::string list = ReadFile(SAMD_SOURCE_DIR "/samd/testdata/amateur_delim.txt");
  auto serve = [&](const std::string& name, const char* mark) {
    std::filesystem::create_directories(site_.File(name + "/complete"));
    std::filesystem::create_directories(site_.File(name + "/ised"));
    WriteUlsZip(site_.File(name + "/complete/l_amat.zip"), {Person("1", "QA1AAA")},
                CountsText("Sun Jan 11 12:01:02 EST 2026", false));
    testing::WriteZip(site_.File(name + "/ised/amateur_delim.zip"), {{"amateur_delim.txt", list}});
    if (mark[0] == '\0') return;
    WriteFile(site_.File(name + "/complete/l_amat.zip" + mark), "");
    WriteFile(site_.File(name + "/ised/amateur_delim.zip" + mark), "");
  };
  serve("drop", ".drop");
  serve("short", ".short");
  std::filesystem::create_directories(site_.File("gone"));
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty()) << ReadFile(server_->child->errFile);
  struct Case {
    const char* what;
    std::string base;
    std::string why;  // the start of curl's reason
  };
  const Case cases[] = {
      {"the server is down", "http://127.0.0.1:" + UnusedPort(), "Failed to connect to 127.0.0.1"},
      {"the server closes the connection", server_->url + "/drop", "Empty reply from server"},
      {"the name does not resolve", "http://kestro-test.invalid", "Could not resolve host"},
      {"a 404", server_->url + "/gone", "The requested URL returned error: 404"},
      {"a short body", server_->url + "/short", "transfer closed with"},
  };
  const std::string samd = SAMD_BINARY;
  // A resolver that does not answer is given up within a second.
  const std::vector<std::string> env = {"JOURNAL_STREAM=", "RES_OPTIONS=timeout:1 attempts:1"};
  for (const Case& c : cases) {
    const std::string ised = c.base + "/ised/amateur_delim.zip";
    const std::string weekly = c.base + "/complete/l_amat.zip";
    // Each failure is logged, and the last line names the first.
    auto check = [&](const testing::ProcessResult& r, const std::string& end) {
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
      const std::string start = "samd: fetch failed: cannot download " + ised + ": " + c.why;
      EXPECT_EQ(last.substr(0, start.size()), start) << c.what << ": " << r.err;
      EXPECT_EQ(last.substr(last.find(" (and ")), end) << c.what << ": " << r.err;
      EXPECT_NE(r.err.find("samd: cannot download " + weekly + ": " + c.why), std::string::npos)
          << c.what << ": " << r.err;
    };
    TempDir fresh;
    const std::string db = fresh.File("sam.db");
    check(
        testing::RunProgram({samd, "fetch", "--db", db, "--url", c.base, "--ised-url", ised}, env),
        " (and 1 more failure); no database was made\n");
    EXPECT_EQ(testing::ListDirectory(fresh.path), std::vector<std::string>{}) << c.what;

    // A database of a weekly of unknown date: the weekly, and the list.
    TempDir held;
    const std::string old = testing::SampleDatabase(held);
    std::vector<std::string> files = testing::ListDirectory(held.path);
    const std::string before = ReadFile(old);
    check(
        testing::RunProgram({samd, "fetch", "--db", old, "--url", c.base, "--ised-url", ised}, env),
        " (and 1 more failure); nothing changed\n");
    EXPECT_EQ(ReadFile(old), before) << c.what;
    files.push_back("sam.db.fetch");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(testing::ListDirectory(held.path), files) << c.what;
    EXPECT_NE(ReadFile(old + ".fetch").find(weekly + "\tfailed: cannot download " + weekly + ": "),
              std::string::npos)
        << c.what;
  }
}

// A weekly fetched whole whose import fails (its EN.dat is of another
// kind) leaves no file where there was no database: no download, no
// record, no lock.
TEST_F(FetchTest, AFailedFirstImportLeavesNoFile) {
  const UlsLicence a = Person("1", "QA1AAA");
  testing::WriteZip(site_.File("complete/l_amat.zip"),
                    {{"EN.dat", testing::AmLine(a) + "\r\n"},
                     {"AM.dat", testing::AmLine(a) + "\r\n"},
                     {"HD.dat", testing::HdLine(a) + "\r\n"},
                     {"counts", CountsText("Sun Jan 11 12:01:02 EST 2026", false)}});
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty()) << ReadFile(server_->child->errFile);
  const testing::ProcessResult r = testing::RunProgram(
      {SAMD_BINARY, "fetch", "--db", db_, "--url", server_->url, "--ised-url", "none"},
      {"JOURNAL_STREAM="});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("samd: fetch failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not an EN record"), std::string::npos) << r.err;
  EXPECT_EQ(testing::ListDirectory(dir_.path), std::vector<std::string>{}) << r.err;
}

// Canada's list comes with the US files, and is imported when it changed.
TEST_F(FetchTest, CanadasListWhenItChanged) {
  WriteUlsZip(site_.File("complete/l_amat.zip"), {Person("1", "QA1AAA")},
              CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  std::filesystem::create_directories(site_.File("ised"));
  const std::string list = ReadFile(SAMD_SOURCE_DIR "/samd/testdata/amateur_delim.txt");
  testing::WriteZip(site_.File("ised/amateur_delim.zip"), {{"amateur_delim.txt", list}});
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty()) << ReadFile(server_->child->errFile);
  const std::string url = server_->url + "/ised/amateur_delim.zip";
  auto fetch = [&](FetchPlan* plan, std::string* report) {
    FetchOptions options;
    options.databasePath = db_;
    options.baseUrl = server_->url;
    options.isedUrl = url;
    options.today = 20260112;
    std::string error;
    EXPECT_TRUE(FetchDownloads(options, plan, &error)) << error;
    WriterOptions writer;
    writer.databasePath = db_;
    writer.writer = "fetch";
    if (!plan->weekly.empty() || !plan->dailies.empty() || !plan->ised.empty()) {
      EXPECT_TRUE(RunWriter(
          writer, [&](std::string* why) { return ApplyFetched(options, *plan, report, why); },
          &error))
          << error;
    }
    RemoveFetched(*plan);
  };
  auto resultOf = [&](const FetchPlan& plan) {
    for (const auto& [u, result] : plan.results)
      if (u == url) return result;
    return std::string("(none)");
  };
  FetchPlan plan;
  std::string report;
  fetch(&plan, &report);
  EXPECT_EQ(resultOf(plan), kToApply);
  EXPECT_NE(report.find("Loaded 10 Canadian licences, 1 club station, from the list of "),
            std::string::npos)
      << report;
  EXPECT_EQ(CityOf(db_, "VE2QAC"), "QUEBEC");
  EXPECT_EQ(CityOf(db_, "QA1AAA"), "TESTVILLE");

  // The same list again: unchanged, and the database is left alone.
  const std::string before = ReadFile(db_);
  report.clear();
  fetch(&plan, &report);
  EXPECT_EQ(resultOf(plan), "unchanged");
  EXPECT_TRUE(plan.ised.empty());
  EXPECT_EQ(ReadFile(db_), before);

  // A list without two calls.
  std::string second = list;
  for (const char* call : {"VA3QAA;", "VE2QAC;"}) {
    const std::size_t at = second.find(call);
    second.erase(at, second.find('\n', at) + 1 - at);
  }
  testing::WriteZip(site_.File("ised/amateur_delim.zip"), {{"amateur_delim.txt", second}});
  fetch(&plan, &report);
  EXPECT_EQ(resultOf(plan), kToApply);
  EXPECT_EQ(CityOf(db_, "VE2QAC"), "-");
  EXPECT_EQ(CityOf(db_, "VE1QAI"), "HALIFAX");

  // A zip without the list changes nothing, and says so.
  testing::WriteZip(site_.File("ised/amateur_delim.zip"), {{"readme_amat_delim.txt", "x"}});
  log_.clear();
  fetch(&plan, &report);
  EXPECT_TRUE(plan.incomplete);
  EXPECT_EQ(resultOf(plan),
            "failed: " + url + " holds no amateur_delim.txt (is it ISED's amateur_delim.zip?)");
  EXPECT_EQ(CityOf(db_, "VE1QAI"), "HALIFAX");
}

// The day of a run, in the counts member's words ("Mon Jan 12 08:00:10 EST
// 2026").
std::string CountsDate(Date date) {
  const std::string day = DayText(date);  // "Mon 12 Jan 2026"
  const std::size_t a = day.find(' '), b = day.find(' ', a + 1), c = day.find(' ', b + 1);
  return day.substr(0, a) + " " + day.substr(b + 1, c - b - 1) + " " +
         day.substr(a + 1, b - a - 1) + " 08:00:10 EST " + day.substr(c + 1);
}

// `samd status` after a fetch in which the dailies and the Canadian list
// failed: the data is current, the failures are shown.
TEST_F(FetchTest, StatusAfterAFailedFetch) {
  const std::time_t then = std::time(nullptr) - 86400;
  std::tm tm{};
  gmtime_r(&then, &tm);
  const Date yesterday = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
  WriteUlsZip(site_.File("complete/l_amat.zip"), {Person("1", "QA1AAA")},
              CountsText(CountsDate(yesterday), false));
  server_ = std::make_unique<HttpServer>(site_.path);
  ASSERT_FALSE(server_->url.empty()) << ReadFile(server_->child->errFile);
  const std::string samd = SAMD_BINARY;
  const std::vector<std::string> env = {"JOURNAL_STREAM=", "SAMAPI_DIR=" + dir_.path};
  testing::ProcessResult r =
      testing::RunProgram({samd, "fetch", "--db", db_, "--url", server_->url, "--ised-url",
                           server_->url + "/ised/amateur_delim.zip"},
                          env);
  EXPECT_EQ(r.status, 1) << r.err;
  r = testing::RunProgram({samd, "status", "--db", db_}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string base = server_->url;
  EXPECT_NE(r.out.find("US weekly:     " + DayText(yesterday) + ", 0 dailies applied since\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  " + base + "/ised/amateur_delim.zip: failed: cannot download " + base +
                       "/ised/amateur_delim.zip: The requested URL returned error: 404\n  " + base +
                       "/complete/l_amat.zip: applied\n  " + base +
                       "/daily/l_am_sun.zip: failed: cannot download " + base +
                       "/daily/l_am_sun.zip: The requested URL returned error: 404\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Current: the newest data, of " + DayText(yesterday) + ", is 1 day old"),
            std::string::npos)
      << r.out;
  r = testing::RunProgram({samd, "status", "--db", db_, "--max-age", "1", "--json"}, env);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\"current\":false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"url\":\"" + base + "/complete/l_amat.zip\",\"result\":\"applied\"}"),
            std::string::npos)
      << r.out;
  r = testing::RunProgram({samd, "status", "--db", dir_.File("none.db")}, env);
  EXPECT_EQ(r.status, 1);
  r = testing::RunProgram({samd, "status", "--db", db_, "--max-age", "0"}, env);
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace samd
