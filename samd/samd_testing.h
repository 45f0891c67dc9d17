// Test support that is samd's own: ULS fixture files and zips, the sample
// database, exchanges with a running server, and a server on a thread. The
// shared helpers (testing/) are named here too, so that samd's tests reach
// all of theirs as samd::testing.
#ifndef KESTRO_SAMD_SAMD_TESTING_H_
#define KESTRO_SAMD_SAMD_TESTING_H_

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "samapi/frame.h"
#include "samd/edit.h"
#include "samd/import.h"
#include "samd/server.h"
#include "samd/writer.h"
#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace samd::testing {

using kestro::testing::BindTo;
using kestro::testing::ChildProcess;
using kestro::testing::ConnectTo;
using kestro::testing::ListDirectory;
using kestro::testing::ProcessResult;
using kestro::testing::ReadAnswer;
using kestro::testing::ReadFile;
using kestro::testing::ReadUntilClosed;
using kestro::testing::RunProgram;
using kestro::testing::SendAll;
using kestro::testing::TempDir;
using kestro::testing::WaitForPath;
using kestro::testing::WriteFile;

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
UlsLicence Person(const std::string& usi, const std::string& call);

// Lines as the FCC writes them: more fields than samd reads.
std::string EnLine(const UlsLicence& l);
std::string AmLine(const UlsLicence& l);
std::string HdLine(const UlsLicence& l);

// Writes EN.dat, AM.dat and HD.dat into `dir`, lines ended by CR LF.
void WriteUls(const std::string& dir, const std::vector<UlsLicence>& licences);

// Writes a zip file of the members (name, content), as the FCC's are made.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& members);

// A counts member as the FCC writes it, for a weekly or a daily created on
// `date` ("Wed Sep  2 08:00:10 EDT 2026").
std::string CountsText(const std::string& date, bool daily);

// Writes the licences as a zip of EN.dat, AM.dat and HD.dat, with a counts
// member unless `counts` is empty.
void WriteUlsZip(const std::string& path, const std::vector<UlsLicence>& licences,
                 const std::string& counts);

// Imports `dir` into `db`; fails the test on an error.
// `force` replaces a database with one of less than half its licences.
ImportSummary ImportOrDie(const std::string& dir, const std::string& db,
                          const std::string& counties = "", bool force = false);

// A local edit as `samd edit` (or `add`) makes it: the answer table
// follows.
bool EditThroughWriter(const std::string& db, const LocalEdit& edit, bool add, std::string* done,
                       std::string* error);

// A small database of fictional licences for the protocol tests.
std::vector<UlsLicence> SampleLicences();

inline constexpr char kSampleCounties[] =
    "zip,county\n00011,Imaginary County\n00012,\"Placeholder, East\"\n";

// Builds the sample database at dir/sam.db.
std::string SampleDatabase(const TempDir& dir);

// What a raw read-only connection finds of `call` in the database `db`:
// its city ("" when the call is not there), whether the integrity check
// passed, and `hot` when a killed writer's journal waits to be rolled back
// (nothing is read then). It never rolls anything back itself.
struct RawSeen {
  bool hot = false;
  bool whole = false;
  std::string city;
};
RawSeen LookRaw(const std::string& db, const std::string& call);

// A 04h request for `call`, laid out byte for byte as the client sends it.
std::string RecordRequest(const std::string& call);

// The size of the answer to a request frame: AX and the frame's buffer.
std::size_t AnswerSize(const std::string& frame);

// One whole exchange on a connection of its own; the raw answer bytes,
// empty when none came.
std::string RawExchange(const std::string& socketPath, const std::string& frame,
                        int timeoutMs = 3000);

// Sends an exchange and decodes the answer in place; false when the answer
// was not a whole answer frame.
bool SocketExchange(const std::string& socketPath, samapi::Exchange* ex);

// A server on a thread of this process, stopped at destruction. It has
// started once the socket is there (or it has finished).
struct ServerThread {
  ServerThread(const std::string& db, const std::string& socketPath, int threads = 2);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  void Stop();

  ServerConfig config;
  int stopFd = -1;
  std::thread thread;
  bool ok = false;
  std::string error;
  std::atomic<bool> finished{false};  // Serve returned; read ok after Stop()
};

}  // namespace samd::testing

#endif  // KESTRO_SAMD_SAMD_TESTING_H_
