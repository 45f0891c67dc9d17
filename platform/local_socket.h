// A client's side of a local stream socket under a deadline: connect, send
// whole, receive whole. Deadlines are Platform().monotonicMs() values.
#ifndef KESTRO_PLATFORM_LOCAL_SOCKET_H_
#define KESTRO_PLATFORM_LOCAL_SOCKET_H_

#include <cstdint>
#include <string>

namespace kestro {

// kUndelivered: the peer had closed the connection before it took the
// bytes sent, so they can go out again on a new connection. kMissing: no
// socket under the name, or no one listening on it.
enum class SocketStep { kDone, kFailed, kTimedOut, kUndelivered, kMissing };

// A non-blocking stream socket connected to the socket at `path`: kDone
// with `*fd` set, or the failure (the socket is closed again).
SocketStep ConnectLocalSocket(const std::string& path, std::int64_t deadline, int* fd);
// Sends all of `bytes`. A peer that has closed gives kUndelivered.
SocketStep SendAll(int fd, const std::string& bytes, std::int64_t deadline);
// Receives exactly bytes->size() bytes; an early end of the stream fails. A
// reset before any byte came means the peer closed with what was sent
// unread: kUndelivered.
SocketStep ReceiveAll(int fd, std::string* bytes, std::int64_t deadline);

}  // namespace kestro

#endif  // KESTRO_PLATFORM_LOCAL_SOCKET_H_
