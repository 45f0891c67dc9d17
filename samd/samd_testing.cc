/*
 * Builds licence fixtures and drives the importer, the writer and the server for samd's tests. A
 * UlsLicence becomes one line in each of three texts, written as plain files or packed into a zip;
 * ImportOrDie turns a directory of them into a database, and SampleDatabase runs that whole chain
 * for a fixed set. For the protocol, SocketExchange encodes a request, RawExchange carries it over
 * its own connection and AnswerSize says how many bytes to wait for. ServerThread runs Serve
 * beside the test and ends it through an eventfd.
 */
#include "samd/samd_testing.h"

#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "kestro/sam/sam.h"
#include "samd/database.h"

namespace samd::testing {

namespace {

// Pads with empty fields up to count and leaves a longer list whole; 30 fields give 29 separators.
std::string Join(std::vector<std::string> fields, std::size_t count) {
  fields.resize(std::max(count, fields.size()));
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '|';
    line += fields[i];
  }
  return line;
}

}  // namespace

UlsLicence Person(const std::string& usi, const std::string& call) {
  UlsLicence l;
  l.usi = usi;
  l.call = call;
  l.first = "FIRST" + usi;
  l.last = "LAST" + usi;
  return l;
}

// A value is known by its position alone, so the empty strings hold places: counted from 0, the
// call is field 4, the street 15 and the applicant 23.
std::string EnLine(const UlsLicence& l) {
  return Join(
      {"EN",    l.usi,    "",     "",       l.call, l.entityType, "L" + l.usi,  l.entityName,
       l.first, l.middle, l.last, l.suffix, "",     "",           "",           l.street,
       l.city,  l.state,  l.zip,  l.poBox,  "",     "",           "0001234567", l.applicant},
      30);
}

std::string AmLine(const UlsLicence& l) {
  return Join({"AM", l.usi, "", "", l.call, l.operatorClass, "", "", "", "", "", "", "", "", "",
               l.previous},
              18);
}

std::string HdLine(const UlsLicence& l) {
  return Join({"HD", l.usi, "", "", l.call, l.status, "HA", l.grant, l.expires}, 51);
}

void WriteUls(const std::string& dir, const std::vector<UlsLicence>& licences) {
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

void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& members) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << path;
  // libzip does not copy these buffers and reads them when the archive is closed. Binding by
  // reference keeps the sources pointing into members, which outlives zip_close.
  for (const auto& [name, content] : members) {
    zip_source_t* source = zip_source_buffer(z, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), source, ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0) << path;
}

// The line counts are fixed and do not follow the licences: 3 x 819 + 3234 = 5691. Daily or weekly
// changes just the folder.
std::string CountsText(const std::string& date, bool daily) {
  const std::string folder =
      std::string("/home/pubacc/scripts/") + (daily ? "licdayzipdata" : "licweekzipdata") + "/";
  return "File Creation Date: " + date + "\r\n" + "     819 " + folder + "AM.dat\r\n" +
         "     819 " + folder + "EN.dat\r\n" + "     819 " + folder + "HD.dat\r\n" + "    3234 " +
         folder + "HS.dat\r\n" + "    5691 total\r\n";
}

void WriteUlsZip(const std::string& path, const std::vector<UlsLicence>& licences,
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

ImportSummary ImportOrDie(const std::string& dir, const std::string& db,
                          const std::string& counties, bool force) {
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
  // EXPECT rather than ASSERT, since ASSERT needs a function that returns void; on an error the
  // test fails but runs on with the summary as it stands.
  EXPECT_TRUE(RunWriter(
      writer, [&](std::string* why) { return ImportDatabase(options, &summary, why); }, &error))
      << error;
  return summary;
}

bool EditThroughWriter(const std::string& db, const LocalEdit& edit, bool add, std::string* done,
                       std::string* error) {
  WriterOptions writer;
  writer.databasePath = db;
  writer.writer = add ? "add" : "edit";
  return samd::EditThroughWriter(writer, edit, add, done, error);
}

// Four kinds of licence: a person with a street address and a nine-digit zip, one with a previous
// call, a club with an entity name and no operator class, and a person with no address but a zip.
// The club's zip 00099 has no row in kSampleCounties; the others fall under 00011 or 00012.
std::vector<UlsLicence> SampleLicences() {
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

std::string SampleDatabase(const TempDir& dir) {
  kestro::testing::MakeDirectory(dir.File("uls"));
  WriteUls(dir.File("uls"), SampleLicences());
  WriteFile(dir.File("counties.csv"), kSampleCounties);
  ImportOrDie(dir.File("uls"), dir.File("sam.db"), dir.File("counties.csv"));
  return dir.File("sam.db");
}

RawSeen LookRaw(const std::string& db, const std::string& call) {
  RawSeen seen;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // A read-only connection cannot roll a hot journal back, so its first read fails with
    // SQLITE_READONLY_ROLLBACK; extended codes tell that from other read-only errors.
    sqlite3_extended_result_codes(h, 1);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      seen.whole = ColumnText(stmt, 0) == "ok";
    sqlite3_finalize(stmt);
    // Read before the next prepare, which would replace the error code.
    seen.hot = sqlite3_extended_errcode(h) == SQLITE_READONLY_ROLLBACK;
    stmt = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT city FROM licence WHERE call = ?1", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, call.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) seen.city = ColumnText(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(h);
  return seen;
}

std::string RecordRequest(const std::string& call) { return kestro::SamCallLookupRequest(call); }

std::size_t AnswerSize(const std::string& frame) {
  samapi::Exchange ex;
  std::size_t used = 0;
  // A frame that is not whole counts as answered by AX alone, so 2 bytes are awaited; a request
  // with a 600-byte buffer gives 602.
  if (samapi::ParseRequestFrame(frame.data(), frame.size(), &ex, &used) !=
      samapi::FrameState::kComplete)
    return 2;
  return 2 + ex.buffer.size();
}

std::string RawExchange(const std::string& socketPath, const std::string& frame, int timeoutMs) {
  const int fd = ConnectTo(socketPath);
  if (fd < 0) return std::string();
  std::string answer;
  bool closed = false;
  if (SendAll(fd, frame)) answer = ReadAnswer(fd, AnswerSize(frame), timeoutMs, &closed);
  ::close(fd);
  return answer;
}

bool SocketExchange(const std::string& socketPath, samapi::Exchange* ex) {
  const std::string answer = RawExchange(socketPath, samapi::EncodeRequestFrame(*ex));
  if (answer.size() != 2 + ex->buffer.size()) return false;
  // AX arrives low byte first: 34h 12h is 1234h. The casts keep a byte of 80h or more from being
  // sign-extended over the other half.
  ex->ax = static_cast<std::uint16_t>(static_cast<unsigned char>(answer[0]) |
                                      static_cast<unsigned char>(answer[1]) << 8);
  ex->buffer = answer.substr(2);
  return true;
}

ServerThread::ServerThread(const std::string& db, const std::string& socketPath, int threads) {
  config.databasePath = db;
  config.socketPath = socketPath;
  config.threads = threads;
  stopFd = ::eventfd(0, EFD_CLOEXEC);
  // The thread writes into this object, which therefore must stay in place until Stop; ok and
  // error are set before finished.
  thread = std::thread([this]() {
    ok = Serve(config, stopFd, &error);
    finished = true;
  });
  // The socket appears only once it answers.
  for (int i = 0; i < 1000 && !finished; ++i) {
    struct stat st;
    // Waits about five seconds at most, 1000 x 5 ms. Anything standing at the path is taken for
    // the socket, so the path must be unused before.
    if (::lstat(socketPath.c_str(), &st) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ServerThread::Stop() {
  // Lets Stop be called twice, as when the destructor follows an explicit call.
  if (!thread.joinable()) return;
  const std::uint64_t one = 1;
  // An eventfd takes a value of eight bytes. If the write fails, the join would wait for a server
  // that was not told to stop, so the process ends instead.
  if (::write(stopFd, &one, sizeof one) != sizeof one) std::abort();
  thread.join();
  ::close(stopFd);
}

ServerThread::~ServerThread() { Stop(); }

}  // namespace samd::testing
