// kestro-web end to end: the built program on a free loopback port, over
// a real samd serve on the fixture data and kestro in a data directory,
// asked over TCP as a browser or script asks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace kestro::web {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The status stays 0 when no connection was made or when what came back does not begin with
// "HTTP/1.", so a dead server fails a case's status check instead of crashing the test.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Gives -1 when nothing accepts on the port. Otherwise the caller owns the descriptor and must
// close it.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, within `ms`.
std::string ReadAll(int fd, int ms) {
  std::string out;
  // The deadline is fixed once, before the loop, so a server that sends a few bytes at a time
  // cannot stretch the wait beyond `ms`.
  const double end = testing::MonotonicSeconds() + ms / 1000.0;
  for (;;) {
    const double left = end - testing::MonotonicSeconds();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and a poll of 0 ms
    // would return at once instead of waiting.
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A close by the server and a read error both end the loop. What has arrived by then is still
    // returned, as it is on a timeout.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Cuts the raw answer at the first blank line. Without one, the whole text becomes the head and
// the body stays empty. The body is kept as sent, with no decoding of a chunked transfer, which
// the exact body comparisons below rely on.
Reply Split(const std::string& raw) {
  Reply r;
  const std::size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the three digits stand at offsets 9 to 11, so the text must reach past
  // them before it is cut.
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) r.status = std::stoi(raw.substr(9, 3));
  return r;
}

// One request as sent, bytes and all.
Reply Send(int port, const std::string& request, int ms = 10000) {
  // A request should carry "Connection: close", because reading ends when the server closes. On a
  // connection kept open, this would wait out the whole of `ms`.
  const int fd = Connect(port);
  if (fd < 0) return Reply();
  (void)testing::SendAll(fd, request);
  // The result of the send is ignored, since a server may refuse an oversized request before
  // taking in all its bytes. The answer it gave is what the cases judge.
  const std::string raw = ReadAll(fd, ms);
  ::close(fd);
  return Split(raw);
}

// The target goes into the request line untouched, so a case can send bad escapes and dot segments
// just as written. A blank in it would split the request line.
Reply Get(int port, const std::string& target) {
  return Send(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// The key begins with the line break before the header, so "Type" does not match inside
// "Content-Type". The match is case-sensitive, and a missing header gives an empty string, just as
// an empty one does.
std::string Header(const Reply& r, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = r.head.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + key.size();
  // Split cuts the head before its last line break, so the last header has none after it. The find
  // then gives npos, and substr clamps the huge count to the end of the head.
  return r.head.substr(start, r.head.find("\r\n", start) - start);
}

// One samd serve and two web servers are shared by all the cases: `web` is configured with the
// directory samd serves in, `down` with one where no samd runs. What one case does to a server is
// seen by the next.
class Web : public ::testing::Test {
 protected:
  // The order matters: the data is imported and the extra call added before samd serves it, and
  // each configuration file is written before the web server that reads it starts. A failed ASSERT
  // leaves this function early, with the later pids still -1.
  static void SetUpTestSuite() {
    root = new TempDir;
    const std::string r = root->path;
    db = r + "/sam.db";
    run = r + "/run";
    testing::MakeDirectory(r + "/kestro", 0755);
    testing::MakeDataDir(r + "/kestro");
    testing::Captured c = testing::ImportFccFixture(SAMD_BINARY, db, r);
    ASSERT_EQ(c.status, 0) << c.out;
    // This last name holds markup and a ready-made character reference. NamesAreEscaped looks for
    // it again in upper case.
    c = testing::RunCaptured({SAMD_BINARY, "add", "--db", db, "Q8AMP", "last=Smith <b>&amp;",
                              "first=Al", "city=Captown", "state=QX"},
                             {}, r, 60000, true);
    ASSERT_EQ(c.status, 0) << c.out;
    serve = testing::ServeSamd(SAMD_BINARY, db, run, r + "/serve.log");
    ASSERT_NE(serve, -1) << ReadFile(r + "/serve.log");
    WriteFile(r + "/web.conf", "workdir = " + r + "/kestro\nkestro = " + testing::KestroBinary() +
                                   "\nsamapi_dir = " + run + "\n");
    // Only samapi_dir differs from web.conf. It names a directory that this setup does not create,
    // so SamdStopped can test an outage while samd goes on serving the other server.
    WriteFile(r + "/down.conf", "workdir = " + r + "/kestro\nkestro = " + testing::KestroBinary() +
                                    "\nsamapi_dir = " + r + "/none\n");
    port = StartWeb("web.conf", &web);
    downPort = StartWeb("down.conf", &down);
  }
  static int StartWeb(const std::string& conf, pid_t* pid) {
    const int p = testing::FreeTcpPort();
    testing::SpawnOptions options;
    options.log = root->path + "/" + conf + ".log";
    *pid = testing::Spawn({KESTRO_WEB_BINARY, "--listen", "127.0.0.1:" + std::to_string(p), "--db",
                           db, "--samd", SAMD_BINARY},
                          {"KESTRO_PG_CONF=" + root->path + "/" + conf}, options);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot
    // stand in a function that returns an int. The port is therefore returned even when the server
    // did not come up.
    EXPECT_TRUE(testing::WaitForListener(p, 10, *pid)) << ReadFile(options.log);
    return p;
  }
  static void Stop(pid_t* pid) {
    // The check matters: kill with pid -1 signals every process the user may signal, and with 0
    // the whole process group. A server that never started still has -1 here, and so does one
    // already stopped.
    if (*pid > 0) {
      ::kill(*pid, SIGTERM);
      EXPECT_EQ(testing::WaitFor(*pid, 10), 0);
    }
    *pid = -1;
  }
  // The web servers stop before the samd they ask. The directory goes last, as the database, the
  // run directory and the logs lie under it.
  static void TearDownTestSuite() {
    Stop(&web);
    Stop(&down);
    Stop(&serve);
    delete root;
    root = nullptr;
  }
  // Runs after a failed or skipped case too. It asks only the server on `port`, not the one on
  // `downPort`.
  void TearDown() override {
    // Whatever a case sent, the server goes on.
    EXPECT_EQ(Get(port, "/").status, 200);
  }

  // These are static because gtest makes a new fixture object for each case, while the servers
  // must outlive them all.
  static TempDir* root;
  static std::string db, run;
  static pid_t serve, web, down;
  static int port, downPort;
};

TempDir* Web::root = nullptr;
std::string Web::db;
std::string Web::run;
pid_t Web::serve = -1;
pid_t Web::web = -1;
pid_t Web::down = -1;
int Web::port = 0;
int Web::downPort = 0;

// The path gives the call in lower case and the answer has it in upper case. Comparing the whole
// body also pins the order of the keys and the empty strings for what the record lacks.
TEST_F(Web, HamdbShape) {
  const Reply r = Get(port, "/v1/a5kv/json/test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      "{\"hamdb\":{\"version\":\"1\",\"callsign\":{\"call\":\"A5KV\",\"class\":\"T\","
      "\"expires\":\"06/10/2031\",\"status\":\"\",\"grid\":\"\",\"lat\":\"\",\"lon\":\"\","
      "\"fname\":\"DAVID\",\"mi\":\"Z\",\"name\":\"JACKSON\",\"suffix\":\"\",\"addr1\":"
      "\"4166 MAIN ST, PO BOX 1838\",\"addr2\":\"SPRINGFIELD\",\"state\":\"FL\",\"zip\":\"99045\","
      "\"country\":\"United States\"},\"messages\":{\"status\":\"OK\"}}}\n");
  // An unknown call is a 200 whose body says NOT_FOUND. SamdStopped expects a 503 when samd does
  // not answer, so clients can tell the two apart.
  const Reply missing = Get(port, "/v1/Q9ZZZ/json/test");
  EXPECT_EQ(missing.status, 200);
  EXPECT_NE(missing.body.find("\"call\":\"NOT_FOUND\""), std::string::npos) << missing.body;
  EXPECT_NE(missing.body.find("\"messages\":{\"status\":\"NOT_FOUND\"}"), std::string::npos);
}

// The same record as in HamdbShape, in another shape: the class is a word instead of the letter T,
// the three name parts are joined, and city, state and ZIP share line2.
TEST_F(Web, CallookShape) {
  const Reply r = Get(port, "/A5KV/json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      "{\"status\":\"VALID\",\"type\":\"PERSON\",\"current\":{\"callsign\":\"A5KV\","
      "\"operClass\":\"TECHNICIAN\"},\"previous\":{\"callsign\":\"\",\"operClass\":\"\"},"
      "\"trustee\":{\"callsign\":\"\",\"name\":\"\"},\"name\":\"DAVID Z JACKSON\","
      "\"address\":{\"line1\":\"4166 MAIN ST, PO BOX 1838\",\"line2\":\"SPRINGFIELD, FL 99045\","
      "\"attn\":\"\"},\"location\":{\"latitude\":\"\",\"longitude\":\"\",\"gridsquare\":"
      "\"\"},\"otherInfo\":{\"grantDate\":\"\",\"expiryDate\":\"06/10/2031\","
      "\"lastActionDate\":\"\",\"frn\":\"\",\"ulsUrl\":\"\"}}\n");
  EXPECT_EQ(Get(port, "/Q9ZZZ/json").body, "{\"status\":\"INVALID\"}\n");
}

TEST_F(Web, CallPageShowsWhatTheBbsAnswers) {
  const Reply r = Get(port, "/call/a5kv");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Header(r, "Content-Security-Policy"),
            "default-src 'none'; style-src 'self'; form-action 'self'; base-uri 'none'; "
            "frame-ancestors 'none'");
  // Header gives an empty string for a header that is not there, so this checks that the page sets
  // no cookie.
  EXPECT_EQ(Header(r, "Set-Cookie"), "");
  // The kestro run a BBS user gets, line for line.
  const testing::Captured k =
      testing::RunCaptured({testing::KestroBinary(), "@KWTEST", "<FRIEND>", "*A5KV"},
                           {"SAMAPI_DIR=" + run}, root->path + "/kestro", 10000, true);
  // The run above leaves its answer in a file named after its first argument, in the working
  // directory that the web server's configuration also names.
  std::string reply = ReadFile(root->path + "/kestro/KWTEST.OUT");
  ASSERT_FALSE(reply.empty()) << k.out;
  std::string lf;
  // Drops a CR only when an LF follows, so "A\r\nB" becomes "A\nB" while a lone CR stays.
  for (std::size_t i = 0; i < reply.size(); ++i)
    if (!(reply[i] == '\r' && i + 1 < reply.size() && reply[i + 1] == '\n')) lf += reply[i];
  EXPECT_NE(lf.find("JACKSON"), std::string::npos) << lf;
  // The answer is compared as plain text, so it must hold none of the characters that the page
  // escapes. An & in this record would make the check fail.
  EXPECT_NE(r.body.find("<pre id=\"answer\">" + lf + "</pre>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<tr><th>Street</th><td>4166 MAIN ST, PO BOX 1838</td></tr>"),
            std::string::npos);
  // A call of the BBS's own White Pages: its record, and no licence.
  const Reply wp = Get(port, "/call/Q1ABC");
  EXPECT_EQ(wp.status, 200);
  EXPECT_NE(wp.body.find("Q1BBS"), std::string::npos) << wp.body;
  EXPECT_EQ(wp.body.find("id=\"licence\""), std::string::npos);
  // The lookup box redirects to the call's page.
  const Reply box = Get(port, "/call?call=a5kv");
  EXPECT_EQ(box.status, 303);
  EXPECT_EQ(Header(box, "Location"), "/call/A5KV");
}

TEST_F(Web, NamesAreEscaped) {
  const Reply r = Get(port, "/call/Q8AMP");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<b>"), std::string::npos) << r.body;
  // The stored "&amp;" counts as five plain characters. In upper case it is "&AMP;", and escaping
  // its & gives "&amp;AMP;".
  EXPECT_NE(r.body.find("SMITH &lt;B&gt;&amp;AMP;"), std::string::npos) << r.body;
  const Reply s = Get(port, "/search?last=smith");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body.find("<b>"), std::string::npos);
  EXPECT_NE(s.body.find("<a href=\"/call/Q8AMP\">"), std::string::npos) << s.body;
  EXPECT_NE(s.body.find("&lt;B&gt;&amp;AMP;"), std::string::npos) << s.body;
  // JSON is not HTML, so here the name must come through without character references.
  EXPECT_NE(Get(port, "/api/search?last=smith").body.find("SMITH <B>&AMP;"), std::string::npos);
}

TEST_F(Web, Search) {
  const Reply r = Get(port, "/api/search?zip=99045");
  EXPECT_EQ(r.status, 200);
  // A field is known by its place, so the four empty ones before the ZIP keep their commas. Empty
  // fields at the end are dropped, which is why a last name alone gives "S nobody" below.
  EXPECT_EQ(r.body,
            "{\"query\":\"S ,,,,99045\",\"matches\":[{\"call\":\"A5KV\",\"line\":\"A5KV   "
            "Technician DAVID Z JACKSON      SPRINGFIELD FL\"}],\"more\":0,\"message\":\"\"}\n");
  // The escaped %3F decodes to "?", and a call pattern is sent alone, without the "S" and with its
  // case kept.
  EXPECT_EQ(Get(port, "/api/search?call=k0q%3F").body,
            "{\"query\":\"k0q?\",\"matches\":[{\"call\":\"K0QB\",\"line\":\"K0QB   Extra     "
            "LISA R JONES          RIVERSIDE CA\"}],\"more\":0,\"message\":\"\"}\n");
  EXPECT_EQ(Get(port, "/api/search?last=nobody").body,
            "{\"query\":\"S nobody\",\"matches\":[],\"more\":0,\"message\":\"No call matches\"}\n");
  // A first name alone is no valid search. The help text that comes back is passed on with a 400
  // rather than as an empty list of matches.
  const Reply help = Get(port, "/api/search?first=al");
  EXPECT_EQ(help.status, 400);
  EXPECT_NE(help.body.find("Search by name and place"), std::string::npos) << help.body;
  const Reply page = Get(port, "/search?city=springfield&state=fl");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<a href=\"/call/A5KV\"><code>A5KV</code></a>"), std::string::npos)
      << page.body;
  // The results page fills its form again with what was asked, in the case it was typed.
  EXPECT_NE(page.body.find("value=\"springfield\""), std::string::npos);
}

TEST_F(Web, Status) {
  const Reply json = Get(port, "/status.json");
  EXPECT_EQ(json.status, 200);
  EXPECT_NE(json.body.find("\"serve_answering\":true"), std::string::npos) << json.body;
  EXPECT_NE(json.body.find("\"answer_table_current\":true"), std::string::npos) << json.body;
  const Reply page = Get(port, "/status");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<tr><th>serve_answering</th><td>true</td></tr>"), std::string::npos)
      << page.body;
}

TEST_F(Web, BadInputGets4xx) {
  struct Case {
    std::string target;
    int status;
  };
  // The dot segments come both plain and as %2e, so a check made only before decoding would miss
  // the second. An escape cut short at the end is tried as well as one with a bad digit.
  const std::vector<Case> cases = {
      {"/call/" + std::string(3000, 'A'), 414},
      {"/search?last=" + std::string(20000, 'A'), 414},
      {"/call/Q1%00ABC", 400},
      {"/call/../../etc/passwd", 400},
      {"/%2e%2e/%2e%2e/etc/passwd", 400},
      {"/call/Q1%G0", 400},
      {"/call/Q1%", 400},
      {"/search?last=a&last=b", 400},
      {"/nothing", 404},
  };
  for (const Case& c : cases) {
    const Reply r = Get(port, c.target);
    EXPECT_GE(r.status, 400) << c.target.substr(0, 40);
    EXPECT_LT(r.status, 500) << c.target.substr(0, 40);
    // The two very long targets need only get some 4xx. The 414 in their rows is not compared.
    if (c.target.size() < 1024) {
      EXPECT_EQ(r.status, c.status) << c.target;
    }
  }
  EXPECT_EQ(Get(port, "/api/search?last=%00").body,
            "{\"error\":\"bad percent-escape or control "
            "byte in the query\"}\n");
  // A huge header and a method that changes data.
  const Reply big = Send(port, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'b') +
                                   "\r\nConnection: close\r\n\r\n");
  EXPECT_GE(big.status, 400);
  EXPECT_LT(big.status, 500);
  const Reply post =
      Send(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(Header(post, "Allow"), "GET, HEAD");
  EXPECT_EQ(Send(port,
                 "POST /call/A5KV HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                 "Connection: close\r\n\r\nabcde")
                .status,
            405);
  // A GET that carries a body is refused with 400 even though its path is good, while the POST
  // above gets 405 for its method.
  EXPECT_EQ(Send(port,
                 "GET /call/A5KV HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                 "Connection: close\r\n\r\nabcde")
                .status,
            400);
}

TEST_F(Web, KeepAliveAndHead) {
  // Two requests on one connection: each is answered for its own target.
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // Both requests go out at once. The first leaves the connection open, and the second asks for it
  // to be closed, which ends ReadAll before its deadline.
  ASSERT_TRUE(testing::SendAll(fd,
                               "GET /A5KV/json HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /K0QB/json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string both = ReadAll(fd, 10000);
  ::close(fd);
  const std::size_t first = both.find("\"callsign\":\"A5KV\"");
  const std::size_t second = both.find("\"callsign\":\"K0QB\"");
  EXPECT_NE(first, std::string::npos) << both;
  EXPECT_NE(second, std::string::npos) << both;
  // HTTP/1.1 answers requests on one connection in the order they were sent, so the A5KV body must
  // come first.
  EXPECT_LT(first, second);
  // HEAD: the head of GET's answer, without its body.
  const Reply head = Send(port, "HEAD /call/A5KV HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Header(head, "Content-Type"), "text/html; charset=utf-8");
}

TEST_F(Web, SilentClientsDoNotHoldOthers) {
  // More idle connections than the server serves at once; the server still
  // answers once they are dropped, and a partial request does not stop it.
  std::vector<int> idle;
  // Connect may give -1 for some of these once the server takes no more, so the closing loop skips
  // negative descriptors.
  for (int i = 0; i < 70; ++i) idle.push_back(Connect(port));
  (void)testing::SendAll(idle[0], "GET /v1/A5KV/js");
  for (int fd : idle)
    if (fd >= 0) ::close(fd);
  // The server may need a moment to notice the dropped connections. This tries up to 50 times, 0.1
  // s apart, and goes on at the first 200.
  for (int i = 0; i < 50 && Get(port, "/").status != 200; ++i) ::usleep(100000);
  EXPECT_EQ(Get(port, "/A5KV/json").status, 200);
}

TEST_F(Web, SamdStopped) {
  const double start = testing::MonotonicSeconds();
  const Reply callook = Get(downPort, "/A5KV/json");
  EXPECT_EQ(callook.status, 503);
  EXPECT_EQ(callook.body, "{\"status\":\"UPDATING\"}\n");
  const Reply hamdb = Get(downPort, "/v1/A5KV/json/x");
  EXPECT_EQ(hamdb.status, 503);
  EXPECT_NE(hamdb.body.find("\"status\":\"SERVER_ERROR\""), std::string::npos) << hamdb.body;
  const Reply search = Get(downPort, "/search?last=jackson");
  EXPECT_EQ(search.status, 503);
  EXPECT_NE(search.body.find("Search not available"), std::string::npos) << search.body;
  EXPECT_EQ(Get(downPort, "/api/search?last=jackson").body,
            "{\"error\":\"Search not available\"}\n");
  // The BBS's own answer still comes, as a BBS user gets it: after the
  // line that says it has no licence data, and without the licence record.
  const Reply page = Get(downPort, "/call/A5KV");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<pre id=\"answer\">Licence data not available now, tell the sysop\n"
                           "Sorry, FRIEND, no Wpage data on file for A5KV"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("id=\"licence\""), std::string::npos);
  // The limit covers the five requests together. One that got no complete answer within Send's 10
  // s would already show in its own checks.
  EXPECT_LT(testing::MonotonicSeconds() - start, 30.0) << "does not hang";
}

// Debian's Chromium, headless, through chromedriver: loads the home page,
// types a last name, clicks Search, clicks the match and finds the record.
TEST_F(Web, RealBrowser) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const testing::Captured c = testing::RunCaptured(
      {"/usr/bin/python3", testing::SourceDir() + "/kestro-web/browser_test.py", base, "jackson",
       "A5KV", "4166 MAIN ST, PO BOX 1838", root->path + "/call.png"},
      testing::ChangedEnvironment({}), root->path, 90000, true);
  // Exit status 77 is the common sign for a skipped test. Here it skips the case on a developer's
  // machine but fails it where CI is set.
  if (c.status == 77) {
    // CI installs Chromium (tools/deps.sh): there a missing one fails.
    if (std::getenv("CI") != nullptr) FAIL() << c.out;
    GTEST_SKIP() << c.out;
  }
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_TRUE(testing::PathExists(root->path + "/call.png"));
  // The picture lies in the suite's temporary directory, so it is copied to the path in this
  // variable before the suite is torn down.
  if (const char* keep = std::getenv("KESTRO_WEB_SCREENSHOT"))
    testing::WriteFile(keep, ReadFile(root->path + "/call.png"));
}

}  // namespace
}  // namespace kestro::web
