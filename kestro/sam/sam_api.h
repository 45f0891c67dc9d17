// Kestro's way to the resident SAM API. Every exchange goes through the
// SamApiOps record, which tests and other programs may replace with an
// in-process API of their own. The default speaks to the API as a run of
// Kestro does: from the answer table where there is a trusted one, over the
// API's socket otherwise.
#ifndef KESTRO_KESTRO_SAM_SAM_API_H_
#define KESTRO_KESTRO_SAM_SAM_API_H_

#include <cstdint>
#include <string>

#include "samapi/table.h"

namespace kestro {

struct SamApiOps {
  // One exchange with the resident SAM API: `ax` is sent and replaced by
  // the returned AX; `buffer` is sent and replaced by the returned buffer.
  // An exchange that fails leaves both as they were.
  void (*exchange)(std::uint16_t* ax, const std::string& request, std::string* buffer);
};

// The operations in force. Tests may assign to it; RestoreSamApi() puts the
// default back.
SamApiOps& SamApi();
const SamApiOps& DefaultSamApi();
void RestoreSamApi();

// One exchange, through SamApi().exchange.
void SamInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer);

// The default exchange of a run: on the run's first exchange it looks for
// DIR/samapi-XX.table (samapi/location.h) and, when the file and every
// directory on its path are trusted (kestro::PathTrusted), answers every
// exchange of the run from it, in process. A table that is there and
// trusted but does not check out leaves the run without SAM answers.
// Without a trusted table the exchanges go to the socket
// (SamSocketInterrupt).
void SamTableOrSocketInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer);

// While it lives, the run's exchanges are answered from `table`, opened by
// the caller, in place of the trusted table or the socket (samd lookup
// answers from the table of its database so). A table that cannot be read
// leaves the exchange unanswered, and marks itself broken.
class SamRunOnTable {
 public:
  explicit SamRunOnTable(samapi::TableReader& table);
  ~SamRunOnTable();
  SamRunOnTable(const SamRunOnTable&) = delete;
  SamRunOnTable& operator=(const SamRunOnTable&) = delete;
};

// The socket transport: one exchange over DIR/samapi-XX.sock.
//
// A run keeps one connection and sends its exchanges on it one after
// another. An exchange that fails in any way leaves AX and the buffer as
// they were and closes the connection, so that a late answer is never
// taken for the next one's; the next exchange connects afresh. A kept
// connection that the peer has closed (older APIs answer one frame per
// connection) is noticed when the request cannot be delivered: the send
// fails, or the peer dropped the frame unread. Only then is the request
// sent again, once, on a new connection; a request the peer may have read
// is never resent. All the exchanges of a run together get 2 seconds from
// the start of the first: one that has no complete answer by then times
// out, and after a time-out the later exchanges of the run fail at once.
// A socket that is missing, or that no one listens on, when the run
// connects means SAM is absent for the whole run: the later exchanges to
// it fail at once, without connecting again. DIR is checked once per run
// and used only when kestro::DirectoryTrusted trusts it.
void SamSocketInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer);
// Closes the connection the run keeps, if any; the next exchange connects
// afresh.
void CloseSamConnection();
// Forgets the socket transport's run: an earlier time-out, the spent
// budget, the kept connection, a missing socket, the directory check.
void ResetSamSocket();

// Forgets the whole run, the socket transport's and the answer table it
// opened (for tests that run several runs in one process).
void ResetSamTransport();

}  // namespace kestro

#endif  // KESTRO_KESTRO_SAM_SAM_API_H_
