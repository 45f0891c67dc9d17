// The adapters' own way to samd's socket, beside kestro's: connecting to
// it for a search, and the probe that tells whether a lookup had licence
// data. Both find samd as kestro does (samapi/location.h, $SAMAPI), and
// trust its directory as kestro does.
#ifndef KESTRO_ADAPTER_SAMD_H_
#define KESTRO_ADAPTER_SAMD_H_

#include <cstdint>
#include <string>

#include "platform/local_socket.h"

namespace kestro::adapter {

// How long the probe after a lookup may take: kestro itself may have spent
// 2 s on a samd that hangs, and LinBPQ kills a PG program at 5 s.
inline constexpr int kSamdProbeTimeoutMs = 500;

// The multiplex id from $SAMAPI, as kestro works it out.
std::uint8_t SamdMultiplexId();

// Connects to DIR/samapi-XX.sock (XX: SamdMultiplexId()) before `deadline`
// (a Platform().monotonicMs() value): true with `*fd` set, else false with
// `*error`, naming the directory or the socket and why.
bool ConnectSamd(std::int64_t deadline, int* fd, std::string* error);

// What a failed step of an exchange with samd on `path` tells the sysop:
// "samd took too long on PATH", or `what`, "PATH" and errno's text.
std::string SamdStepError(SocketStep step, const std::string& what, const std::string& path);

// True when a run of kestro gets licence data: samd's trusted answer table
// is in place and checks out (kestro answers from it, as it does), or,
// without one, samd passes the presence check on its socket within
// `timeoutMs`. Else false, with `*error` saying what failed and where.
bool SamdAnswers(std::string* error, int timeoutMs = kSamdProbeTimeoutMs);

}  // namespace kestro::adapter

#endif  // KESTRO_ADAPTER_SAMD_H_
