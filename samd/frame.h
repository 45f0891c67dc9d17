// The socket frames of one exchange. All integers are little-endian.
//   request: AX (2), n (2), n request bytes, m (2), m reply-buffer bytes
//   answer:  AX (2), the m reply-buffer bytes as the API leaves them
#ifndef KESTRO_SAMD_FRAME_H_
#define KESTRO_SAMD_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace samd {

inline constexpr std::size_t kMaxRequestBytes = 1024;
inline constexpr std::size_t kMaxBufferBytes = 600;
inline constexpr std::size_t kMaxFrameBytes = 2 + 2 + kMaxRequestBytes + 2 + kMaxBufferBytes;

struct Exchange {
  std::uint16_t ax = 0;
  std::string request;
  std::string buffer;
};

enum class FrameState {
  kIncomplete,  // a prefix of a valid frame: wait for more bytes
  kComplete,    // `exchange` is filled; `*frameSize` bytes were used
  kInvalid,     // a length breaks its bound: close the connection
};

// Parses a request frame from the bytes received so far.
FrameState ParseRequestFrame(const char* bytes, std::size_t size, Exchange* exchange,
                             std::size_t* frameSize);

// Frames as the client sends them, and the answer as samd sends it. The
// request and buffer must be within their bounds.
std::string EncodeRequestFrame(const Exchange& exchange);
std::string EncodeAnswerFrame(std::uint16_t ax, const std::string& buffer);

}  // namespace samd

#endif  // KESTRO_SAMD_FRAME_H_
