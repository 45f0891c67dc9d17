// Fuzz targets: one entry per parser. Each runs the parser on arbitrary
// bytes and aborts when an invariant breaks. The libFuzzer executables and
// the regression replay test both call these.
#ifndef KESTRO_FUZZ_TARGETS_H_
#define KESTRO_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro::fuzz {

// Command-tail cutting: ReplyFileName, UserName and RequestText.
void FuzzCommandTail(const std::uint8_t* data, std::size_t size);
// KESTRO.CFG reading, through the platform seam with the bytes as the file.
void FuzzConfiguration(const std::uint8_t* data, std::size_t size);
// A White Pages file and a call: naming, search, field taking, layout.
// Byte 0 bit 0 selects the single-file naming; byte 1 modulo 17 is the
// number of bytes that follow as the request typed after "*" (any bytes,
// line feeds included; the call is what the command line's cutting leaves),
// and the file is the rest.
void FuzzWhitePages(const std::uint8_t* data, std::size_t size);
// SAM replies through SamDescribeCall and LayoutCallAnswer. Byte 0 is the
// feature byte (bit 4 also sets CallChanged); the call runs to the first
// line feed; then the 600-byte record, the county and the old-call replies.
void FuzzSamReplies(const std::uint8_t* data, std::size_t size);
// samd's request frames, one after another, answered from a small real
// database and encoded as answer frames.
void FuzzSamdFrame(const std::uint8_t* data, std::size_t size);
// samd's ULS record reader on a whole file, continuation lines included.
// Byte 0 modulo 3 picks the file (EN, AM or HD); the rest is the file.
void FuzzUlsFile(const std::uint8_t* data, std::size_t size);
// samd's county list (counties.csv).
void FuzzCounties(const std::uint8_t* data, std::size_t size);
// The CALL FIELD=VALUE... arguments of samd edit and add: arguments are
// separated by NUL bytes, the first is the call.
void FuzzEditFields(const std::uint8_t* data, std::size_t size);
// An answer table file: opened, and asked every kind of request. A table
// that opens never crashes an answer, and a failed answer changes nothing.
void FuzzSamTable(const std::uint8_t* data, std::size_t size);

// FBB's wp.sys through ReadFbbWp and the export plan. Byte 0 modulo 3
// picks the form: the rest as it is, or padded with NULs to whole 202- or
// 194-byte records.
void FuzzFbbWpSys(const std::uint8_t* data, std::size_t size);
// LinBPQ's WP.cfg through ReadLinBpqWp (the file's bytes) and the export plan.
void FuzzLinBpqWpCfg(const std::uint8_t* data, std::size_t size);
// The adapters' settings file text through ParseSettings.
void FuzzAdapterSettings(const std::uint8_t* data, std::size_t size);
// An FBB request file through ParseMailRequest, and the reply message
// ImportMessage makes of it with the file's bytes as the answer text.
void FuzzFbbRequest(const std::uint8_t* data, std::size_t size);
// kestro-session's line cutting of a byte stream, against a plain model.
void FuzzSessionLines(const std::uint8_t* data, std::size_t size);
// kestro-callbook's request line taken from a stream in blocks, against a
// plain model. Bytes 0 and 1 are the sizes, less one, of the blocks that
// the rest is cut into, by turns.
void FuzzCallbookLine(const std::uint8_t* data, std::size_t size);
// A request line through ParseSearchRequest, up to the first line feed;
// the rest is a call matched against a pattern cut from the line.
void FuzzSearchQuery(const std::uint8_t* data, std::size_t size);
// Canada's list of certificates through ParseIsedList and its report, and
// read again in pieces, which must read as the whole.
void FuzzIsedList(const std::uint8_t* data, std::size_t size);
// A request target through kestro-web's ParseTarget: every call it names
// is a call, every field bounded and free of commas and control bytes, and
// the call's page and the form's own query ask the same again.
void FuzzWebRequest(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;
  void (*run)(const std::uint8_t* data, std::size_t size);
};
// Every target, by name (the names of the corpus directories).
extern const FuzzTarget kFuzzTargets[];
extern const std::size_t kFuzzTargetCount;

// Aborts with a message when `condition` is false.
void Require(bool condition, const char* what);

}  // namespace kestro::fuzz

#endif  // KESTRO_FUZZ_TARGETS_H_
