// Helpers for the samd tests: temporary directories, ULS fixture files,
// child processes, and socket exchanges with a running server.
#ifndef KESTRO_SAMD_SAMD_TESTING_H_
#define KESTRO_SAMD_SAMD_TESTING_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "samapi/frame.h"
#include "samd/edit.h"
#include "samd/import.h"
#include "samd/server.h"
#include "samd/writer.h"

namespace samd::testing {

// A fresh directory under TMPDIR (or /tmp), removed with its contents.
struct TempDir {
  std::string path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/samd-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path + "/" + name; }
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One licence of a fixture, written as its EN, AM and HD lines.
struct UlsLicence {
  std::string usi;
  std::string call;
  std::string status = "A";
  std::string grant = "01/02/2020";
  std::string expires = "01/02/2030";
  std::string operatorClass = "E";
  std::string applicant = "I";
  std::string entityType = "L";
  std::string entityName;
  std::string first;
  std::string middle;
  std::string last;
  std::string suffix;
  std::string street;
  std::string city;
  std::string state;
  std::string zip;
  std::string poBox;
  std::string previous;
};

// A licensee named after its identifier: FIRSTusi LASTusi.
inline UlsLicence Person(const std::string& usi, const std::string& call) {
  UlsLicence l;
  l.usi = usi;
  l.call = call;
  l.first = "FIRST" + usi;
  l.last = "LAST" + usi;
  return l;
}

inline std::string Join(std::vector<std::string> fields, std::size_t count) {
  fields.resize(std::max(count, fields.size()));
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '|';
    line += fields[i];
  }
  return line;
}

// Lines as the FCC writes them: more fields than samd reads.
inline std::string EnLine(const UlsLicence& l) {
  return Join(
      {"EN",    l.usi,    "",     "",       l.call, l.entityType, "L" + l.usi,  l.entityName,
       l.first, l.middle, l.last, l.suffix, "",     "",           "",           l.street,
       l.city,  l.state,  l.zip,  l.poBox,  "",     "",           "0001234567", l.applicant},
      30);
}
inline std::string AmLine(const UlsLicence& l) {
  return Join({"AM", l.usi, "", "", l.call, l.operatorClass, "", "", "", "", "", "", "", "", "",
               l.previous},
              18);
}
inline std::string HdLine(const UlsLicence& l) {
  return Join({"HD", l.usi, "", "", l.call, l.status, "HA", l.grant, l.expires}, 51);
}

// Writes EN.dat, AM.dat and HD.dat into `dir`, lines ended by CR LF.
inline void WriteUls(const std::string& dir, const std::vector<UlsLicence>& licences) {
  std::string en, am, hd;
  for (const UlsLicence& l : licences) {
    en += EnLine(l) + "\r\n";
    am += AmLine(l) + "\r\n";
    hd += HdLine(l) + "\r\n";
  }
  WriteFile(dir + "/EN.dat", en);
  WriteFile(dir + "/AM.dat", am);
  WriteFile(dir + "/HD.dat", hd);
}

// Writes a zip file of the members (name, content), as the FCC's are made.
inline void WriteZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& members) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << path;
  for (const auto& [name, content] : members) {
    zip_source_t* source = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0) << path;
}

// A counts member as the FCC writes it, for a weekly or a daily created on
// `date` ("Wed Sep  2 08:00:10 EDT 2026").
inline std::string CountsText(const std::string& date, bool daily) {
  const std::string folder =
      std::string("/home/pubacc/scripts/") + (daily ? "licdayzipdata" : "licweekzipdata") + "/";
  return "File Creation Date: " + date + "\r\n" + "     819 " + folder + "AM.dat\r\n" +
         "     819 " + folder + "EN.dat\r\n" + "     819 " + folder + "HD.dat\r\n" + "    3234 " +
         folder + "HS.dat\r\n" + "    5691 total\r\n";
}

// Writes the licences as a zip of EN.dat, AM.dat and HD.dat, with a counts
// member unless `counts` is empty.
inline void WriteUlsZip(const std::string& path, const std::vector<UlsLicence>& licences,
                        const std::string& counts) {
  std::string en, am, hd;
  for (const UlsLicence& l : licences) {
    en += EnLine(l) + "\r\n";
    am += AmLine(l) + "\r\n";
    hd += HdLine(l) + "\r\n";
  }
  std::vector<std::pair<std::string, std::string>> members = {
      {"EN.dat", en}, {"AM.dat", am}, {"HD.dat", hd}};
  if (!counts.empty()) members.emplace_back("counts", counts);
  WriteZip(path, members);
}

// Imports `dir` into `db`; fails the test on an error.
// `force` replaces a database with one of less than half its licences.
inline ImportSummary ImportOrDie(const std::string& dir, const std::string& db,
                                 const std::string& counties = "", bool force = false) {
  ImportOptions options;
  options.force = force;
  options.databasePath = db;
  options.ulsPath = dir;
  options.countiesPath = counties;
  ImportSummary summary;
  std::string error;
  WriterOptions writer;
  writer.databasePath = db;
  writer.writer = "import";
  EXPECT_TRUE(RunWriter(
      writer, [&](std::string* why) { return ImportDatabase(options, &summary, why); }, &error))
      << error;
  return summary;
}

// A local edit as `samd edit` (or `add`) makes it: the answer table
// follows.
inline bool EditThroughWriter(const std::string& db, const LocalEdit& edit, bool add,
                              std::string* done, std::string* error) {
  WriterOptions writer;
  writer.databasePath = db;
  writer.writer = add ? "add" : "edit";
  return EditThroughWriter(writer, edit, add, done, error);
}

// A small database of fictional licences for the protocol tests.
inline std::vector<UlsLicence> SampleLicences() {
  std::vector<UlsLicence> v;
  UlsLicence a;
  a.usi = "101";
  a.call = "QA1AAA";
  a.first = "ADA";
  a.middle = "Q";
  a.last = "EXAMPLE";
  a.street = "100 SAMPLE STREET";
  a.city = "TESTVILLE";
  a.state = "ZQ";
  a.zip = "000110001";
  a.expires = "07/04/2031";
  v.push_back(a);
  UlsLicence b;
  b.usi = "102";
  b.call = "QB2NEW";
  b.operatorClass = "G";
  b.first = "BART";
  b.last = "PLACEHOLDER";
  b.street = "7 DUMMY ROAD";
  b.city = "MOCKTON";
  b.state = "ZQ";
  b.zip = "00012";
  b.previous = "QC3OLD";
  v.push_back(b);
  UlsLicence c;
  c.usi = "103";
  c.call = "QA1CLB";
  c.applicant = "B";
  c.operatorClass = "";
  c.entityName = "FICTIONAL RADIO CLUB";
  c.street = "BUILDING 2";
  c.poBox = "1";
  c.city = "TESTVILLE";
  c.state = "ZQ";
  c.zip = "00099";
  v.push_back(c);
  UlsLicence d;
  d.usi = "104";
  d.call = "Q1X";
  d.operatorClass = "T";
  d.first = "CORA";
  d.last = "MOCK";
  d.zip = "00011";
  v.push_back(d);
  return v;
}

inline const char kSampleCounties[] =
    "zip,county\n00011,Imaginary County\n00012,\"Placeholder, East\"\n";

// Builds the sample database at dir/sam.db.
inline std::string SampleDatabase(const TempDir& dir) {
  std::filesystem::create_directory(dir.File("uls"));
  WriteUls(dir.File("uls"), SampleLicences());
  WriteFile(dir.File("counties.csv"), kSampleCounties);
  ImportOrDie(dir.File("uls"), dir.File("sam.db"), dir.File("counties.csv"));
  return dir.File("sam.db");
}

// A 04h request for `call`, laid out byte for byte as the client sends it.
inline std::string RecordRequest(const std::string& call) {
  return std::string("\x04\0\0\0\0?", 6) + call + std::string(500, ' ') + std::string(1, '\0');
}

// --- Sockets ---------------------------------------------------------------

inline int ConnectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `size` bytes have come, the peer closes or `timeoutMs`
// passes; sets *closed when the peer closed first.
inline std::string ReadAnswer(int fd, std::size_t size, int timeoutMs, bool* closed) {
  std::string out;
  *closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads until the peer closes or `timeoutMs` passes; sets *closed when the
// peer closed.
inline std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed) {
  return ReadAnswer(fd, std::numeric_limits<std::size_t>::max(), timeoutMs, closed);
}

// The size of the answer to a request frame: AX and the frame's buffer.
inline std::size_t AnswerSize(const std::string& frame) {
  samapi::Exchange ex;
  std::size_t used = 0;
  if (samapi::ParseRequestFrame(frame.data(), frame.size(), &ex, &used) !=
      samapi::FrameState::kComplete)
    return 2;
  return 2 + ex.buffer.size();
}

// One whole exchange on a connection of its own; the raw answer bytes,
// empty when none came.
inline std::string RawExchange(const std::string& socketPath, const std::string& frame,
                               int timeoutMs = 3000) {
  const int fd = ConnectTo(socketPath);
  if (fd < 0) return std::string();
  std::string answer;
  bool closed = false;
  if (SendAll(fd, frame)) answer = ReadAnswer(fd, AnswerSize(frame), timeoutMs, &closed);
  ::close(fd);
  return answer;
}

// Sends an exchange and decodes the answer in place; false when the answer
// was not a whole answer frame.
inline bool SocketExchange(const std::string& socketPath, samapi::Exchange* ex) {
  const std::string answer = RawExchange(socketPath, samapi::EncodeRequestFrame(*ex));
  if (answer.size() != 2 + ex->buffer.size()) return false;
  ex->ax = static_cast<std::uint16_t>(static_cast<unsigned char>(answer[0]) |
                                      static_cast<unsigned char>(answer[1]) << 8);
  ex->buffer = answer.substr(2);
  return true;
}

// A server on a thread of this process, stopped at destruction.
struct ServerThread {
  ServerConfig config;
  int stopFd = -1;
  std::thread thread;
  bool ok = false;
  std::string error;
  std::atomic<bool> finished{false};  // Serve returned; read ok after Stop()

  ServerThread(const std::string& db, const std::string& socketPath, int threads = 2) {
    config.databasePath = db;
    config.socketPath = socketPath;
    config.threads = threads;
    stopFd = ::eventfd(0, EFD_CLOEXEC);
    thread = std::thread([this]() {
      ok = Serve(config, stopFd, &error);
      finished = true;
    });
    // The socket appears only once it answers.
    for (int i = 0; i < 1000 && !finished; ++i) {
      struct stat st;
      if (::lstat(socketPath.c_str(), &st) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Stop() {
    if (!thread.joinable()) return;
    const std::uint64_t one = 1;
    if (::write(stopFd, &one, sizeof one) != sizeof one) std::abort();
    thread.join();
    ::close(stopFd);
  }
  ~ServerThread() { Stop(); }
};

// --- Child processes -------------------------------------------------------

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program in `cwd` with extra environment entries ("NAME=value";
// "NAME=" alone removes NAME) and collects its output.
// The environment of this process with `changes` applied ("NAME=value";
// "NAME=" alone removes NAME).
inline std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& change : changes)
      replaced = replaced || change.substr(0, change.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  for (const std::string& change : changes)
    if (change.back() != '=') environment.push_back(change);
  return environment;
}

// A child process with its output in files; everything it needs is made
// before fork().
struct ChildProcess {
  pid_t pid = -1;
  std::string outFile, errFile;

  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd, const std::string& outputDir) {
    outFile = outputDir + "/out";
    errFile = outputDir + "/err";
    std::vector<std::string> environment = ChangedEnvironment(env);
    std::vector<char*> envp, args;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = ::fork();
    if (pid == 0) {
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
  }
  // Waits for the end; the exit status, or 128 + the signal.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Stop() {
    ::kill(pid, SIGTERM);
    return Wait();
  }
  ~ChildProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Wait();
    }
  }
};

inline ProcessResult RunProgram(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {},
                                const std::string& cwd = "") {
  TempDir tmp;
  ChildProcess child(argv, env, cwd, tmp.path);
  ProcessResult r;
  r.status = child.Wait();
  r.out = ReadFile(child.outFile);
  r.err = ReadFile(child.errFile);
  return r;
}

// Waits until `path` exists, up to `ms`.
inline bool WaitForPath(const std::string& path, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace samd::testing

#endif  // KESTRO_SAMD_SAMD_TESTING_H_
