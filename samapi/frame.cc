/*
 * Turns exchanges into socket bytes and back, for both ends of the connection. The parsers keep no
 * state: a caller passes all the bytes received so far and repeats the call as more arrive, and
 * the outputs are written only once the whole frame is there. A search request travels in the
 * ordinary request frame, while a search answer has a length word of its own.
 */
#include "samapi/frame.h"

#include <algorithm>

namespace samapi {

std::uint16_t ReadWord(const char* bytes) {
  // The casts keep a byte of 80h or more from sign-extending where char is signed; 01h 99h must
  // give 9901h.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                    static_cast<unsigned char>(bytes[1]) << 8);
}

void AppendWord(std::string* out, std::size_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

FrameState ParseRequestFrame(const char* bytes, std::size_t size, Exchange* exchange,
                             std::size_t* frameSize) {
  if (size < 4) return FrameState::kIncomplete;
  const std::size_t n = ReadWord(bytes + 2);
  // Tested before waiting for the n bytes, so an oversized length is refused from the first four
  // bytes alone.
  if (n > kMaxRequestBytes) return FrameState::kInvalid;
  if (size < 4 + n + 2) return FrameState::kIncomplete;
  const std::size_t m = ReadWord(bytes + 4 + n);
  if (m > kMaxBufferBytes) return FrameState::kInvalid;
  const std::size_t total = 4 + n + 2 + m;
  if (size < total) return FrameState::kIncomplete;
  exchange->ax = ReadWord(bytes);
  exchange->request.assign(bytes + 4, n);
  exchange->buffer.assign(bytes + 6 + n, m);
  *frameSize = total;
  return FrameState::kComplete;
}

std::string EncodeRequestFrame(const Exchange& exchange) {
  std::string out;
  out.reserve(6 + exchange.request.size() + exchange.buffer.size());
  AppendWord(&out, exchange.ax);
  AppendWord(&out, exchange.request.size());
  out += exchange.request;
  AppendWord(&out, exchange.buffer.size());
  out += exchange.buffer;
  return out;
}

std::string EncodeAnswerFrame(std::uint16_t ax, const std::string& buffer) {
  std::string out;
  out.reserve(2 + buffer.size());
  AppendWord(&out, ax);
  out += buffer;
  return out;
}

FrameState ParseAnswerFrame(const char* bytes, std::size_t size, std::size_t bufferSize,
                            std::uint16_t* ax, std::string* buffer, std::size_t* frameSize) {
  if (size < 2 + bufferSize) return FrameState::kIncomplete;
  *ax = ReadWord(bytes);
  buffer->assign(bytes + 2, bufferSize);
  *frameSize = 2 + bufferSize;
  return FrameState::kComplete;
}

std::string EncodeSearchRequestFrame(std::uint8_t multiplexId, std::uint8_t limit,
                                     const std::string& line) {
  Exchange exchange;
  exchange.ax = static_cast<std::uint16_t>(multiplexId << 8 | kSearchFunction);
  exchange.request.push_back(static_cast<char>(limit));
  // The limit takes one byte of the request bound, so the line is cut at 1023 bytes and
  // ParseRequestFrame still accepts the frame.
  exchange.request += line.substr(0, kMaxRequestBytes - 1);
  return EncodeRequestFrame(exchange);
}

std::string EncodeSearchAnswerFrame(std::uint16_t ax, const std::string& text) {
  // A length word can say no more than 65535; cutting first keeps it equal to the bytes that
  // follow.
  const std::size_t n = std::min(text.size(), kMaxSearchAnswerBytes);
  std::string out;
  out.reserve(4 + n);
  AppendWord(&out, ax);
  AppendWord(&out, n);
  out.append(text, 0, n);
  return out;
}

FrameState ParseSearchAnswerFrame(const char* bytes, std::size_t size, std::uint16_t* ax,
                                  std::string* text, std::size_t* frameSize) {
  if (size < 4) return FrameState::kIncomplete;
  const std::size_t n = ReadWord(bytes + 2);
  if (size < 4 + n) return FrameState::kIncomplete;
  *ax = ReadWord(bytes);
  text->assign(bytes + 4, n);
  *frameSize = 4 + n;
  return FrameState::kComplete;
}

}  // namespace samapi
