// The socket frames of one exchange. All integers are little-endian.
//   request: AX (2), n (2), n request bytes, m (2), m reply-buffer bytes
//   answer:  AX (2), the m reply-buffer bytes as the API leaves them
// A callbook search is samd's own exchange, AX = id * 100h + 53h, in the
// same request frame: its request bytes are the limit (1 byte, the most
// matches to list) and the user's request line; m is 0. Its answer is
//   AX (2), n (2), n bytes of answer text, lines ended by LF.
#ifndef KESTRO_SAMD_FRAME_H_
#define KESTRO_SAMD_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace samd {

inline constexpr std::size_t kMaxRequestBytes = 1024;
inline constexpr std::size_t kMaxBufferBytes = 600;
inline constexpr std::size_t kMaxFrameBytes = 2 + 2 + kMaxRequestBytes + 2 + kMaxBufferBytes;

inline constexpr std::uint8_t kSearchFunction = 0x53;
inline constexpr std::size_t kMaxSearchAnswerBytes = 0xFFFF;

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

// A search's request (the limit and the request line, at most
// kMaxRequestBytes - 1 bytes) and its answer; the text of an answer is cut
// at kMaxSearchAnswerBytes.
std::string EncodeSearchRequestFrame(std::uint8_t multiplexId, std::uint8_t limit,
                                     const std::string& line);
std::string EncodeSearchAnswerFrame(std::uint16_t ax, const std::string& text);
// Parses a search answer from the bytes received so far (never kInvalid:
// any length fits).
FrameState ParseSearchAnswerFrame(const char* bytes, std::size_t size, std::uint16_t* ax,
                                  std::string* text, std::size_t* frameSize);

}  // namespace samd

#endif  // KESTRO_SAMD_FRAME_H_
