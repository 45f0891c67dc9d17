// The SAM answer table: everything the resident SAM API answers, in one
// read-only file built for pread lookups. samd writes it whole from its
// database after every change and renames it into place; Kestro (in
// process) and `samd serve` both answer from it, through AnswerFromSamTable,
// so that the two cannot disagree.
//
// Layout, integers little-endian, offsets from the start of the file:
//
//   header, 64 bytes at 0:
//      0  magic "KSAMTAB" and 00h (8)
//      8  version (4), kSamTableVersion
//     12  call index blocks S (4): a power of two
//     16  call entries N (4), fewer than 7 S
//     20  county index blocks C (4): a power of two
//     24  county entries K (4), fewer than 7 C
//     28  feature byte of the 16h reply (1)
//     29  edition, the 11 bytes of the 03h reply (11)
//     40  offset of the call index (8)
//     48  size of the whole file (8)
//     56  zero (4)
//     60  CRC-32 of bytes 0-59 (4)
//   call entries, N of kSamTableEntrySize bytes from 64, in call order:
//      0  call, padded with blanks (6)
//      6  kind (1): 1 a licensed call, 0 a call that is only the previous
//         call of another
//      7  record (122): the lookup reply's bytes from position 41; blanks
//         for kind 0
//    129  previous call of a licensed call, padded with blanks (6)
//    135  new call of a kind-0 call: the licensed call that names it as its
//         previous call, padded with blanks (6)
//    141  zero (3)
//    144  CRC-32 of bytes 0-143 (4)
//   county entries, from 64 + 148 N: ZIP length z (1), ZIP (z), name length
//     n (2), name (n), CRC-32 of those 3 + z + n bytes (4)
//   call index at its offset: S blocks of 64 bytes, each seven slots of 8
//     bytes, four zero bytes and the CRC-32 of the block's first 60 bytes.
//     A slot is the key's hash (4) and the entry's number + 1 (4); 0 marks
//     an empty slot, and empty slots come last in a block
//   county index right after it: C blocks, whose slots hold the key's hash
//     (4) and the entry's offset from the first county entry + 1 (4)
//   the end of the file, 64 (S + C) bytes after the call index
//
// A key (a call of 1-6 bytes, a ZIP of 1-5 bytes) is looked up in block
// hash & (blocks - 1) and the blocks after it, slot by slot, up to an
// empty slot. The hash is FNV-1a (32 bits) of the key's bytes.
//
// The reader trusts nothing in the file: a header that does not check out
// means no table, and an entry or slot that does not marks the table broken,
// so that every later answer fails. Answers are read with pread from one
// descriptor, so a table that is replaced while it is open keeps answering
// from the file it opened.
#ifndef KESTRO_PLATFORM_SAM_TABLE_H_
#define KESTRO_PLATFORM_SAM_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

inline constexpr std::uint32_t kSamTableVersion = 1;
inline constexpr std::size_t kSamTableHeaderSize = 64;
inline constexpr std::size_t kSamTableEntrySize = 148;
inline constexpr std::size_t kSamTableRecordSize = 122;
// Where a record holds its ZIP code (the lookup reply's position 145).
inline constexpr std::size_t kSamTableZipOffset = 104;

// A call sign as the SAM database keys it: 1 to 6 bytes of A-Z and 0-9.
bool IsCallSign(std::string_view call);

// The call of a 04h request: the bytes after "?", without the closing 00h
// and blanks at either end, upper-cased. Empty when the request is short.
std::string CallOfRecordRequest(const std::string& request);
// The call of a 17h or 18h request's call field at `offset`: up to six
// bytes, cut at the first 00h, without blanks at either end, upper-cased.
std::string CallOfCallField(const std::string& request, std::size_t offset);

// --- Reading ---------------------------------------------------------------

struct SamTable {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint32_t callSlots = 0;  // index blocks
  std::uint32_t callCount = 0;
  std::uint32_t countySlots = 0;  // index blocks
  std::uint32_t countyCount = 0;
  std::uint8_t features = 0;
  std::string edition;          // 11 bytes
  std::uint32_t headerCrc = 0;  // the header's CRC-32: with the entry digest it names the table
  std::uint64_t callIndex = 0;
  std::uint64_t countyEntries = 0;
  std::uint64_t countyIndex = 0;
  // Set when a read failed or met bytes that do not check out.
  bool broken = false;
  // The entry read last, which the old-call request after a record
  // request asks for again.
  std::uint32_t lastEntry = 0;  // number + 1; 0 when none
  std::string lastEntryBytes;
  // The index block read last, which a run's several requests for one
  // call probe again: its offset + 1 (0 when none) and its bytes.
  std::uint64_t lastBlock = 0;
  std::array<char, 64> lastBlockBytes{};
};

// One call's entry.
struct SamTableCall {
  std::string call;  // 1-6 bytes
  bool licensed = false;
  std::string record;    // kSamTableRecordSize bytes; licensed calls only
  std::string previous;  // licensed calls only; empty when none
  std::string newCall;   // unlicensed calls only; empty when none
};

// Takes the descriptor of an opened table file and checks its header
// against the file's size (from fstat). On failure the descriptor is closed
// and the table stays closed.
bool OpenSamTable(int fd, SamTable* table);
void CloseSamTable(SamTable* table);

// Looks a call up. False when the table is broken or could not be read.
bool FindSamTableCall(SamTable& table, const std::string& call, SamTableCall* entry, bool* found);
// Reads every call entry in call order, many in one pread, and calls
// `visit` with each one's kSamTableEntrySize bytes once it checks out.
// `*digest` becomes the digest of the entries read (see
// SamTableBuilder::entryDigest). False when an entry does not check out
// (the table is then broken) or cannot be read, or `visit` returns false.
bool EachSamTableEntry(SamTable& table, const std::function<bool(const char* entry)>& visit,
                       std::uint64_t* digest);
// The county of a ZIP; empty when none is known.
bool FindSamTableCounty(SamTable& table, const std::string& zip, std::string* county);

// Answers one exchange of the resident SAM API in place. AL = 00h is the
// presence check (AX becomes id * 100h + 01h); AL = 01h is a request whose
// first byte names the function. An AX of another id, another AL, or an
// unknown function leaves AX and the buffer untouched. The buffer never
// changes size. Returns false, leaving both untouched, when the table
// cannot be read: the exchange then goes unanswered.
bool AnswerFromSamTable(SamTable& table, std::uint8_t multiplexId, std::uint16_t* ax,
                        const std::string& request, std::string* buffer);

// The in-process samInterrupt entry of a Linux run: on the run's first
// exchange it looks for DIR/samapi-XX.table (DIR as for the socket) and,
// when the file and every directory on its path are trusted (see
// OwnerTrusted), answers every exchange of the run from it. A table that is
// there and trusted but does not check out leaves the run without SAM
// answers. Without a trusted table the exchanges go to the socket.
void SamTableOrSocketInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer);
// The table path for a multiplex id: DIR/samapi-XX.table.
std::string SamTablePath(std::uint8_t multiplexId);
// Opens the table of `path` when it and every directory that holds a name
// on the way to it are trusted: the path is resolved name by name, through
// every symbolic link, up to the root (OwnerTrusted; a root-owned sticky
// directory such as /tmp may hold a further directory). Returns 0, or ENOENT when there
// is no table, EPERM when it is not trusted, EINVAL when it does not check
// out, another errno when it cannot be read.
int OpenTrustedSamTable(const std::string& path, SamTable* table);
// Forgets the run's table (for tests that make several runs in one
// process); ResetSamTransport calls it.
void ResetSamTable();

// --- Writing (samd) ----------------------------------------------------------

// Builds a table into a file opened for writing, with write(2) and
// pwrite(2): entries one after another, then the indexes and the header.
struct SamTableBuilder {
  int fd = -1;
  std::uint64_t offset = kSamTableHeaderSize;
  std::string pending;                  // bytes not yet written
  std::vector<std::uint64_t> calls;     // hash << 32 | number + 1
  std::vector<std::uint64_t> counties;  // hash << 32 | offset + 1
  std::uint64_t countyStart = 0;
  std::string lastCall;  // calls must come in ascending order, once each
  // A digest of the call entries, in order: with the header it tells one
  // table from another.
  std::uint64_t entryDigest = 0;
  std::uint32_t headerCrc = 0;  // set by FinishSamTable
  std::string error;
};

// Starts a table on `fd` (positioned at 0, empty).
void BeginSamTable(int fd, SamTableBuilder* builder);
// Calls first, each once, in ascending byte order of the call; then
// counties, each ZIP once.
bool AddSamTableCall(SamTableBuilder& builder, const SamTableCall& call);
// An entry of another table as it stands (checked by EachSamTableEntry),
// in the same order as AddSamTableCall.
bool AddSamTableEntry(SamTableBuilder& builder, const char* entry);
bool AddSamTableCounty(SamTableBuilder& builder, const std::string& zip, const std::string& name);
// Writes the indexes and the header. The caller syncs and renames.
bool FinishSamTable(SamTableBuilder& builder, std::uint8_t features, const std::string& edition);

}  // namespace kestro

#endif  // KESTRO_PLATFORM_SAM_TABLE_H_
