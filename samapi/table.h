// The SAM answer table: everything the resident SAM API answers, in one
// read-only file built for pread lookups (its layout: table_format.md
// beside this file). samd writes it whole from its database after every
// change and renames it into place; Kestro (in process) and `samd serve`
// both answer from it, through AnswerFromTable (samapi/answer.h), so
// that the two cannot disagree.
//
// The reader trusts nothing in the file: a header that does not check out
// means no table, and an entry or slot that does not marks the reader
// broken, so that every later lookup fails. Lookups read with pread from
// one descriptor, so a table that is replaced while it is open keeps
// answering from the file it opened. Both the reader and the builder reach
// the file only through the platform's operations.
#ifndef KESTRO_SAMAPI_TABLE_H_
#define KESTRO_SAMAPI_TABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "samapi/record.h"

namespace samapi {

// 2: a licence without a first name may hold its name over both name
// fields (samd/record.h). samd makes a table of another version anew.
inline constexpr std::uint32_t kTableVersion = 2;
inline constexpr std::size_t kTableHeaderSize = 64;
inline constexpr std::size_t kTableEntrySize = 148;

// A call sign as the SAM database keys it: 1 to 6 bytes of A-Z and 0-9.
bool IsCallSign(std::string_view call);

// One call's entry.
struct TableCall {
  std::string call;  // 1-6 bytes
  bool licensed = false;
  std::string record;    // kRecordSize bytes; licensed calls only
  std::string previous;  // licensed calls only; empty when none
  std::string newCall;   // unlicensed calls only; empty when none
};

// --- Reading ---------------------------------------------------------------

// A reader of one opened table file. Copies read the same open file, each
// with its own state (broken or not, the entry and index block read last);
// the descriptor is closed when the last of them is closed or destroyed.
// A reader is for one thread at a time; copies may go to other threads.
class TableReader {
 public:
  TableReader() = default;

  // Takes the descriptor of an opened table file and checks its header
  // against the file's size (from fstat). On failure the descriptor is
  // closed and the reader stays closed. A reader open before is closed
  // first.
  bool Open(int fd);
  void Close();

  bool IsOpen() const { return file_ != nullptr; }
  // Set when a read failed or met bytes that do not check out.
  bool Broken() const { return broken_; }
  // From the header: the feature byte of the 16h reply, the 11 bytes of
  // the 03h reply, the call entries' count and the header's CRC-32 (which,
  // with the entry digest, names the table). 0 or empty when closed.
  std::uint8_t Features() const;
  const std::string& Edition() const;
  std::uint32_t CallCount() const;
  std::uint32_t HeaderCrc() const;
  // The opened file's descriptor, -1 when closed: for fstat, never to
  // close.
  int Descriptor() const;

  // Looks a call up. False when the reader is broken, closed, or the table
  // could not be read.
  bool FindCall(const std::string& call, TableCall* entry, bool* found);
  // Reads every call entry in call order, many in one pread, and calls
  // `visit` with each one's kTableEntrySize bytes once it checks out.
  // `*digest` becomes the digest of the entries read (see
  // TableBuilder::EntryDigest). False when an entry does not check out
  // (the reader is then broken) or cannot be read, or `visit` returns
  // false.
  bool EachEntry(const std::function<bool(const char* entry)>& visit, std::uint64_t* digest);
  // The county of a ZIP; empty when none is known.
  bool FindCounty(const std::string& zip, std::string* county);

 private:
  struct File;

  bool ReadAt(std::uint64_t offset, char* bytes, std::size_t n) const;
  bool MarkBroken();
  template <typename Match>
  bool Probe(std::uint64_t index, std::uint32_t blocks, std::string_view key, Match match,
             bool* found);
  bool ReadEntry(std::uint32_t number, std::string* bytes);

  std::shared_ptr<const File> file_;
  bool broken_ = false;
  // The entry read last, which the old-call request after a record
  // request asks for again: its number + 1 (0 when none) and its bytes.
  std::uint32_t lastEntry_ = 0;
  std::string lastEntryBytes_;
  // The two index blocks read last, which a run's several requests for one
  // call and its county probe again: each one's offset + 1 (0 when none)
  // and its bytes; `olderBlock_` is the one to read over next.
  std::array<std::uint64_t, 2> lastBlocks_{};
  std::array<std::array<char, 64>, 2> lastBlockBytes_{};
  std::size_t olderBlock_ = 0;
  // The ZIP looked up last and its county, which the county request after
  // a record request asks for again.
  std::string lastZip_;
  std::string lastCounty_;
};

// Opens the table of `path` when it and every directory that holds a name
// on the way to it are trusted (kestro::OpenTrustedFile).
// Returns 0, or ENOENT when there is no table, EPERM when it is not
// trusted, EINVAL when it does not check out, another errno when it cannot
// be read.
int OpenTrustedTable(const std::string& path, TableReader* table);

// --- Writing (samd) ----------------------------------------------------------

// Builds a table into a file opened for writing (positioned at 0, empty),
// through the platform's write and pwrite: entries one after another, then
// the indexes and the header. The caller owns the descriptor, syncs and
// renames.
class TableBuilder {
 public:
  explicit TableBuilder(int fd);

  // Calls first, each once, in ascending byte order of the call; then
  // counties, each ZIP once.
  bool AddCall(const TableCall& call);
  // An entry of another table as it stands (checked by
  // TableReader::EachEntry), in the same order as AddCall.
  bool AddEntry(const char* entry);
  bool AddCounty(const std::string& zip, const std::string& name);
  // Writes the indexes and the header.
  bool Finish(std::uint8_t features, const std::string& edition);

  // Why the table could not be made; empty while all went well.
  const std::string& Error() const { return error_; }
  std::size_t CallCount() const { return calls_.size(); }
  // A digest of the call entries, in order: with the header it tells one
  // table from another.
  std::uint64_t EntryDigest() const { return entryDigest_; }
  // Set by Finish.
  std::uint32_t HeaderCrc() const { return headerCrc_; }

 private:
  bool WritePending(bool all);
  std::uint64_t Position() const { return offset_ + pending_.size(); }
  bool CanAdd(const std::string& call);
  bool AppendEntry(const std::string& call, const char* entry);

  int fd_ = -1;
  std::uint64_t offset_ = 0;             // bytes written so far
  std::string pending_;                  // bytes not yet written
  std::vector<std::uint64_t> calls_;     // hash << 32 | number + 1
  std::vector<std::uint64_t> counties_;  // hash << 32 | offset + 1
  std::uint64_t countyStart_ = 0;
  std::string lastCall_;  // calls must come in ascending order, once each
  std::uint64_t entryDigest_ = 0;
  std::uint32_t headerCrc_ = 0;
  std::string error_;
};

}  // namespace samapi

#endif  // KESTRO_SAMAPI_TABLE_H_
