// A scriptable SAM resident API for tests: it listens on
// DIR/samapi-XX.sock in a private directory (mode 0700), answers from a
// per-test table or a callback, records every frame it receives, and can
// misbehave (close without answering, never answer, answer short). It
// serves one connection at a time and, unless told to keep connections,
// closes each after one frame, as older APIs do.
#ifndef KESTRO_TESTING_SAM_STANDIN_H_
#define KESTRO_TESTING_SAM_STANDIN_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace kestro::testing {

// One exchange as the stand-in saw it.
struct SamFrame {
  std::uint16_t ax = 0;
  std::string request;  // the n request bytes
  std::string buffer;   // the m reply-buffer bytes as the client sent them
  std::string raw;      // the whole request frame, byte for byte
  // What the stand-in answered (set before the answer is sent).
  std::uint16_t answerAx = 0;
  std::string answer;
  bool answered = false;

  // The function code (first request byte); -1 for the presence check and
  // other frames without request bytes.
  int Function() const { return request.empty() ? -1 : static_cast<unsigned char>(request[0]); }
};

enum class SamMisbehaviour {
  kAnswer,              // a complete answer
  kCloseWithoutAnswer,  // read the frame, then close
  kNeverAnswer,         // read the frame, then hold the connection open
  kAnswerShort,         // send only `shortLength` bytes of the answer frame
};

// A call record as the lookup reply carries it from position 41.
struct SamStandInRecord {
  std::string call;  // reply positions 41-46
  char licenceClass = 'E';
  std::string lastName;
  std::string firstName;
  char middleInitial = ' ';
  std::string address;
  std::string city;
  std::string stateCode;
  std::string zip;
  std::string birthYear = "45";  // positions 151-152, written after the ZIP
  std::int16_t birthDay = 0;
  std::int16_t expiryDay = 0;
  std::uint8_t expiryYear = 0;
  std::int16_t firstLicensedDay = 0;
  std::uint8_t firstLicensedYear = 0;
  std::uint8_t editMark = 0;
};

// A complete record for `call`: John Q. Smith of Boston, class G, born in
// '45, with expiry and first-licensed dates, EditMark 0.
SamStandInRecord SampleSamRecord(const std::string& call = "K1ABC");

// The 600-byte lookup reply for a record: spaces, with each text field
// written followed by 00h.
std::string SamRecordReply(const SamStandInRecord& record);

struct SamCountyAnswer {
  std::uint8_t status = 0;
  std::string name;
};

// What the stand-in knows. Calls are keyed as the request carries them,
// upper-cased (call fields of changed and old calls cut at their first 00h).
struct SamStandInTable {
  // The AX answered to the presence check; AH = id, AL = 01h when unset.
  std::optional<std::uint16_t> presenceAx;
  // Status reply positions 4-14.
  std::string edition = "JAN 1994 ED";
  // Bytes the 02h request writes from position 1.
  std::string featureQueryMark = "FQ";
  // The feature byte the 16h request writes at position 5; none when unset.
  std::optional<std::uint8_t> featureByte = 0x0F;
  // Lookup replies (600 bytes) by call.
  std::map<std::string, std::string> records;
  // County answers by the ZIP bytes of the request.
  std::map<std::string, SamCountyAnswer> counties;
  // Call-change and old-call answers by call; unknown calls get status 01h.
  // The new call is written at positions 5-10, the old call at 9-14, each
  // as given (padded with blanks to six bytes).
  std::map<std::string, std::string> newCalls;
  std::map<std::string, std::string> oldCalls;
};

// Writes what the table holds as an answer table file (the format of
// samapi/table_format.md), as far as such a file can hold it: records by
// call (the reply's positions 41-162), the old call of a call that has a
// record, the new call of one that has none, counties with status 0, the
// edition and the feature byte. Fails the test when it cannot.
void WriteSamAnswerTable(const std::string& path, const SamStandInTable& table);

struct SamStandIn {
  // Listens for id `multiplexId` in `dir`, or in a fresh private directory
  // when `dir` is empty.
  explicit SamStandIn(std::uint8_t multiplexId = 0x99, const std::string& dir = std::string());
  ~SamStandIn();
  SamStandIn(const SamStandIn&) = delete;
  SamStandIn& operator=(const SamStandIn&) = delete;

  // Replaces the table, the callback and the misbehaviour; safe while
  // running.
  void SetTable(const SamStandInTable& table);
  // When set and returning true, the callback has filled the frame's
  // answerAx and answer (which must keep the buffer's length to be a
  // proper answer) and the table is not consulted.
  void SetHandler(std::function<bool(SamFrame*)> handler);
  // Decides per frame how to misbehave; answers properly when unset.
  void SetMisbehaviour(std::function<SamMisbehaviour(const SamFrame&)> rule,
                       std::size_t shortLength = 1);

  // Answers frames on a connection until the client closes it (or a
  // misbehaviour ends it), as samd does.
  void KeepConnections(bool keep);

  // Every frame received so far, in order.
  std::vector<SamFrame> Frames() const;
  // The function codes of the frames, in order (-1 for presence).
  std::vector<int> Functions() const;
  // Connections accepted, complete frames or not.
  int Connections() const;
  void ClearFrames();

  // The environment for a run against this stand-in.
  std::vector<std::pair<std::string, std::string>> Env() const;

  std::string dir;
  std::string socketPath;
  std::uint8_t multiplexId;

 private:
  void Serve();
  void Handle(int fd);
  // One frame; true when the connection stays open for another.
  bool HandleFrame(int fd);
  void Answer(SamFrame* frame);

  std::unique_ptr<TempDir> home_;
  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  mutable std::mutex mutex_;
  SamStandInTable table_;
  std::function<bool(SamFrame*)> handler_;
  std::function<SamMisbehaviour(const SamFrame&)> misbehaviour_;
  std::size_t shortLength_ = 1;
  std::vector<SamFrame> frames_;
  std::vector<int> held_;
  std::atomic<int> connections_{0};
  std::atomic<bool> keep_{false};
  std::thread thread_;
};

// Points the in-process client at a stand-in: while it lives,
// Platform().getEnv answers SAMAPI_DIR, SAMAPI and any other name from
// `values` (and nothing else), Platform().currentYear gives `year`, and the
// transport starts without an earlier time-out. The Linux platform and the
// default SAM API are put back afterwards.
using SamEnvValues = std::map<std::string, std::string>;
struct SamClientEnvironment {
  explicit SamClientEnvironment(SamEnvValues values, int year = 1994);
  ~SamClientEnvironment();
  // Puts the Linux platform and the default SAM API back, with this
  // environment's entries, keeping the transport's memory of a time-out.
  static void Reinstall();
  SamClientEnvironment(const SamClientEnvironment&) = delete;
  SamClientEnvironment& operator=(const SamClientEnvironment&) = delete;
};

}  // namespace kestro::testing

#endif  // KESTRO_TESTING_SAM_STANDIN_H_
