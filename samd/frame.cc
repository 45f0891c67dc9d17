/*
 * Turns exchanges into byte strings and back. The parsers keep no state: each call starts again at
 * the first byte received, and the outputs are set only once the whole frame is there, so a caller
 * can retry with more bytes and then drop `*frameSize` of them.
 */
#include "samd/frame.h"

#include <algorithm>

namespace samd {

namespace {

std::uint16_t ReadU16(const char* p) {
  // Without the unsigned casts a byte such as 0x99 could be sign-extended and set the high bits of
  // the result.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}

// Only the low 16 bits are written, so a longer length would no longer match the bytes after it.
void AppendU16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

}  // namespace

FrameState ParseRequestFrame(const char* bytes, std::size_t size, Exchange* exchange,
                             std::size_t* frameSize) {
  if (size < 4) return FrameState::kIncomplete;
  const std::size_t n = ReadU16(bytes + 2);
  // Tested before waiting for the request bytes, so a length over the bound is refused at once.
  if (n > kMaxRequestBytes) return FrameState::kInvalid;
  if (size < 4 + n + 2) return FrameState::kIncomplete;
  const std::size_t m = ReadU16(bytes + 4 + n);
  if (m > kMaxBufferBytes) return FrameState::kInvalid;
  const std::size_t total = 4 + n + 2 + m;
  if (size < total) return FrameState::kIncomplete;
  exchange->ax = ReadU16(bytes);
  exchange->request.assign(bytes + 4, n);
  // The buffer starts after AX and n (4 bytes), the n request bytes and m (2 bytes).
  exchange->buffer.assign(bytes + 6 + n, m);
  *frameSize = total;
  return FrameState::kComplete;
}

std::string EncodeRequestFrame(const Exchange& exchange) {
  std::string out;
  out.reserve(6 + exchange.request.size() + exchange.buffer.size());
  AppendU16(out, exchange.ax);
  AppendU16(out, exchange.request.size());
  out += exchange.request;
  AppendU16(out, exchange.buffer.size());
  out += exchange.buffer;
  return out;
}

std::string EncodeAnswerFrame(std::uint16_t ax, const std::string& buffer) {
  std::string out;
  out.reserve(2 + buffer.size());
  AppendU16(out, ax);
  out += buffer;
  return out;
}

std::string EncodeSearchRequestFrame(std::uint8_t multiplexId, std::uint8_t limit,
                                     const std::string& line) {
  Exchange exchange;
  // Id 0xC8 gives AX 0xC853.
  exchange.ax = static_cast<std::uint16_t>(multiplexId << 8 | kSearchFunction);
  exchange.request.push_back(static_cast<char>(limit));
  // The limit byte takes one place, so at most 1023 bytes of the line fit in the 1024.
  exchange.request += line.substr(0, kMaxRequestBytes - 1);
  return EncodeRequestFrame(exchange);
}

std::string EncodeSearchAnswerFrame(std::uint16_t ax, const std::string& text) {
  // A text of 70000 bytes is cut to 65535, the most that the 16-bit length can state.
  const std::size_t n = std::min(text.size(), kMaxSearchAnswerBytes);
  std::string out;
  out.reserve(4 + n);
  AppendU16(out, ax);
  AppendU16(out, n);
  out.append(text, 0, n);
  return out;
}

FrameState ParseSearchAnswerFrame(const char* bytes, std::size_t size, std::uint16_t* ax,
                                  std::string* text, std::size_t* frameSize) {
  if (size < 4) return FrameState::kIncomplete;
  const std::size_t n = ReadU16(bytes + 2);
  if (size < 4 + n) return FrameState::kIncomplete;
  *ax = ReadU16(bytes);
  text->assign(bytes + 4, n);
  *frameSize = 4 + n;
  return FrameState::kComplete;
}

}  // namespace samd
