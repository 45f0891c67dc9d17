// The socket frames of one exchange with the resident SAM API. All
// integers are little-endian.
//   request: AX (2), n (2), n request bytes, m (2), m reply-buffer bytes
//   answer:  AX (2), the m reply-buffer bytes as the API leaves them
// A callbook search is samd's own exchange, AX = id * 100h + 53h, in the
// same request frame: its request bytes are the limit (1 byte, the most
// matches to list) and the user's request line; m is 0. Its answer is
//   AX (2), n (2), n bytes of answer text, lines ended by LF.
#ifndef KESTRO_SAMAPI_FRAME_H_
#define KESTRO_SAMAPI_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "samapi/api.h"

namespace samapi {

// The most a length word can say; a client sends no longer field.
inline constexpr std::size_t kMaxFieldBytes = 0xFFFF;
// What samd takes: a frame with a longer field is invalid.
inline constexpr std::size_t kMaxRequestBytes = 1024;
inline constexpr std::size_t kMaxBufferBytes = 600;
inline constexpr std::size_t kMaxFrameBytes = 2 + 2 + kMaxRequestBytes + 2 + kMaxBufferBytes;

inline constexpr std::size_t kMaxSearchAnswerBytes = kMaxFieldBytes;

struct Exchange {
  std::uint16_t ax = 0;
  std::string request;
  std::string buffer;
};

enum class FrameState {
  kIncomplete,  // a prefix of a valid frame: wait for more bytes
  kComplete,    // the frame is decoded; `*frameSize` bytes were used
  kInvalid,     // a length breaks its bound: close the connection
};

// The word at `bytes` (two bytes), and `value`'s low 16 bits appended.
std::uint16_t ReadWord(const char* bytes);
void AppendWord(std::string* out, std::size_t value);

// Parses a request frame from the bytes received so far, within samd's
// bounds.
FrameState ParseRequestFrame(const char* bytes, std::size_t size, Exchange* exchange,
                             std::size_t* frameSize);

// A request frame as the client sends it; the request and buffer are at
// most kMaxFieldBytes each.
std::string EncodeRequestFrame(const Exchange& exchange);

// The answer as samd sends it, and as the client reads it: a request whose
// buffer held `bufferSize` bytes is answered by 2 + `bufferSize` bytes
// (never kInvalid).
std::string EncodeAnswerFrame(std::uint16_t ax, const std::string& buffer);
FrameState ParseAnswerFrame(const char* bytes, std::size_t size, std::size_t bufferSize,
                            std::uint16_t* ax, std::string* buffer, std::size_t* frameSize);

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

}  // namespace samapi

#endif  // KESTRO_SAMAPI_FRAME_H_
