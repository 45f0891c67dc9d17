// `samd serve`: the resident API on its Unix socket. Worker threads share
// the listening socket, each with its own epoll set, and answer from one
// open answer table; a table renamed into place is opened once and taken
// up by every worker before its next answer. Searches run on threads of
// their own (samd/search_pool.h), their answers handed back to the
// worker of their connection. A connection carries exchanges one after
// another until the client closes it or it idles too long.
#ifndef KESTRO_SAMD_SERVER_H_
#define KESTRO_SAMD_SERVER_H_

#include <cstdint>
#include <string>

#include "samd/search.h"

namespace samd {

struct ServerConfig {
  std::string databasePath;
  std::string socketPath;
  // Where a symbolic link to the answer table is kept while serving, for
  // clients that read it in process; empty for none.
  std::string tableLinkPath;
  std::uint8_t multiplexId = 0x99;
  int threads = 4;
  // Searches run on threads of their own, never on the threads that answer
  // lookups; each for at most its budget (kSearchTimeLimitMs), one at a
  // time for each connection, whose next frames wait for its answer.
  int searchThreads = 8;
  int searchBudgetMs = kSearchTimeLimitMs;
  // A connection that has received nothing this long is closed (but not
  // while its search runs or waits to run), and so is one whose frame is
  // not received and answered this long after it began: after its first
  // byte came or the answer before it went out, so that a frame waiting
  // behind its connection's earlier search starts its time only then.
  int idleTimeoutMs = 2000;
  int exchangeTimeoutMs = 10000;
  // Connections open at once; 0 takes what the descriptor limit allows.
  // An eighth of them (at least one) is kept for root; of the rest, one
  // user (the peer's uid, SO_PEERCRED) may hold at most half, so that
  // another user always finds room.
  int maxConnections = 0;
};

// Makes the socket's directory ready: creates it with mode 0755 when it is
// missing, refuses one that group or others can write, and removes a
// socket left there only when nothing answers on it.
bool PrepareSocketPath(const std::string& socketPath, std::string* error);

// Serves until `stopFd` becomes readable, then removes the socket and the
// table link. A database without an answer table gets one first. Returns
// false, with `error`, when serving could not start.
bool Serve(const ServerConfig& config, int stopFd, std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_SERVER_H_
