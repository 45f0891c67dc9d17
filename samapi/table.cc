/*
 * Reads and writes the answer table, a file of a header, call entries, county entries, a call
 * index and a county index, with CRCs throughout. A reader hashes the key, probes index blocks for
 * a slot with that hash and reads the entry the slot points to; damage met on the way marks it
 * broken until it is closed or opened again. A builder takes the calls in ascending order, then
 * the counties, and gathers the index slots in memory. Finish writes the indexes and, last, the
 * header over the zeros that held its place.
 */
#include "samapi/table.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/crc32.h"
#include "common/text.h"
#include "platform/platform.h"
#include "samapi/api.h"

namespace samapi {

using kestro::Crc32;
using kestro::LittleEndian;
using kestro::Platform;

namespace {

constexpr char kMagic[8] = {'K', 'S', 'A', 'M', 'T', 'A', 'B', '\0'};
constexpr std::size_t kSlotSize = 8;
// An index block: seven slots, four zero bytes and the CRC-32 of the 60
// bytes before it; one pread while probing.
constexpr std::size_t kBlockSize = 64;
constexpr std::uint32_t kSlotsPerBlock = 7;
// Keeps slot counts within 32 bits: 67108864 blocks of 7 slots are 469762048, so Open can multiply
// without overflow once this bound is tested.
constexpr std::uint32_t kMaxBlocks = 1u << 26;
constexpr std::size_t kWriteChunk = 1 << 20;
// The bytes of an entry that its CRC-32 covers, and where the CRC is.
constexpr std::size_t kEntryChecked = kTableEntrySize - 4;
// An entry's fields.
constexpr std::size_t kKindAt = 6;
// The call fills bytes 0 to 5 and the kind byte 6. The record's 122 bytes run from 7 to 128, so
// the previous call starts at 129 and the new call at 135.
constexpr std::size_t kRecordAt = 7;
constexpr std::size_t kPreviousAt = 129;
constexpr std::size_t kNewCallAt = 135;
constexpr std::size_t kCallSize = 6;

// FNV-1a (64 bits) over the CRCs of the call entries, in order.
constexpr std::uint64_t kDigestStart = 14695981039346656037u;
std::uint64_t NextDigest(std::uint64_t digest, const char* entry) {
  for (std::size_t i = kEntryChecked; i < kTableEntrySize; ++i) {
    digest ^= static_cast<unsigned char>(entry[i]);
    digest *= 1099511628211u;
  }
  return digest;
}

// The key hash of the indexes: FNV-1a (32 bits).
std::uint32_t Hash(std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

void Put(std::string* bytes, std::size_t at, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

void Append(std::string* bytes, std::uint64_t value, std::size_t n) {
  const std::size_t at = bytes->size();
  bytes->resize(at + n);
  Put(bytes, at, value, n);
}

// Zero needs its own test, as 0 & (0 - 1) is 0 too. Masking a hash with blocks - 1 reaches every
// block only when blocks is a power of two.
bool IsPowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::string Padded(const std::string& call) {
  std::string field = call.substr(0, kCallSize);
  field.resize(kCallSize, ' ');
  return field;
}

std::string Unpadded(const char* field) {
  std::string text(field, kCallSize);
  kestro::TrimTrailingBlanks(&text);
  return text;
}

// An entry's own check: its CRC-32 and its kind.
bool EntryChecksOut(const char* entry) {
  return Crc32(entry, kEntryChecked) == LittleEndian(entry + kEntryChecked, 4) &&
         (entry[kKindAt] == 0 || entry[kKindAt] == 1);
}

// The blocks of an index of `entries` (hash << 32 | value).
std::string IndexBytes(const std::vector<std::uint64_t>& entries, std::uint32_t blocks) {
  std::string bytes(std::size_t{blocks} * kBlockSize, '\0');
  std::vector<std::uint32_t> used(blocks, 0);
  for (const std::uint64_t e : entries) {
    const auto hash = static_cast<std::uint32_t>(e >> 32);
    // With 8 blocks the mask is 7, so a hash ending in 0Dh starts at block 5. A full block sends
    // the entry on to the next, and past the last to block 0; without the free slots BlocksFor
    // leaves, this would not end.
    std::uint32_t block = hash & (blocks - 1);
    while (used[block] == kSlotsPerBlock) block = (block + 1) & (blocks - 1);
    // Slots fill from the front of a block, which lets the reader stop at the first empty one. The
    // second slot of block 3 is at 3 * 64 + 8 = 200.
    const std::size_t at = std::size_t{block} * kBlockSize + used[block]++ * kSlotSize;
    Put(&bytes, at, hash, 4);
    Put(&bytes, at + 4, e & 0xFFFFFFFFu, 4);
  }
  // Blocks without entries get a CRC too, since the reader checks whichever block a key leads to.
  for (std::uint32_t b = 0; b < blocks; ++b)
    Put(&bytes, std::size_t{b} * kBlockSize + 60,
        Crc32(bytes.data() + std::size_t{b} * kBlockSize, 60), 4);
  return bytes;
}

// Slots at most half full.
std::uint32_t BlocksFor(std::size_t count) {
  // For 10 entries, 1 block gives 7 / 2 = 3 and 2 blocks give 14 / 2 = 7, both too few; 4 blocks
  // give 28 / 2 = 14 and are taken. No entries still make one block, so a probe has an empty slot
  // to end on.
  std::uint32_t blocks = 1;
  while (blocks < kMaxBlocks && std::size_t{blocks} * kSlotsPerBlock / 2 < count) blocks *= 2;
  return blocks;
}

}  // namespace

bool IsCallSign(std::string_view call) {
  if (call.empty() || call.size() > kCallSize) return false;
  for (const char c : call)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// --- Reading ---------------------------------------------------------------

// The opened file and what its header says; shared by copies of a reader.
struct TableReader::File {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint32_t callSlots = 0;  // index blocks
  std::uint32_t callCount = 0;
  std::uint32_t countySlots = 0;  // index blocks
  std::uint32_t countyCount = 0;
  std::uint8_t features = 0;
  std::string edition;  // kEditionSize bytes
  std::uint32_t headerCrc = 0;
  std::uint64_t callIndex = 0;
  std::uint64_t countyEntries = 0;
  std::uint64_t countyIndex = 0;

  File() = default;
  // A copy would close the same descriptor a second time.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd >= 0) Platform().close(fd);
  }
};

// Takes over the descriptor whatever the outcome: on failure the File is let go and its destructor
// closes it, so the caller must not close it again.
bool TableReader::Open(int fd) {
  Close();
  auto file = std::make_shared<File>();
  file->fd = fd;
  // Set before the header is checked because ReadAt works on file_; it also needs the size, as it
  // refuses to read past it.
  file_ = file;
  struct stat st {};
  char h[kTableHeaderSize];
  bool ok = Platform().fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    file->size = static_cast<std::uint64_t>(st.st_size);
    ok = ReadAt(0, h, sizeof h) && std::memcmp(h, kMagic, sizeof kMagic) == 0 &&
         LittleEndian(h + 8, 4) == kTableVersion && LittleEndian(h + 56, 4) == 0 &&
         Crc32(h, 60) == LittleEndian(h + 60, 4);
  }
  if (ok) {
    File& f = *file;
    f.callSlots = static_cast<std::uint32_t>(LittleEndian(h + 12, 4));
    f.callCount = static_cast<std::uint32_t>(LittleEndian(h + 16, 4));
    f.countySlots = static_cast<std::uint32_t>(LittleEndian(h + 20, 4));
    f.countyCount = static_cast<std::uint32_t>(LittleEndian(h + 24, 4));
    f.features = static_cast<std::uint8_t>(h[28]);
    f.edition.assign(h + 29, kEditionSize);
    f.headerCrc = static_cast<std::uint32_t>(LittleEndian(h + 60, 4));
    f.callIndex = LittleEndian(h + 40, 8);
    // Call entries are all of one size, so their count tells where the counties start. County
    // entries vary in length, so the place of the call index has to come from the header.
    f.countyEntries = kTableHeaderSize + std::uint64_t{f.callCount} * kTableEntrySize;
    f.countyIndex = f.callIndex + std::uint64_t{f.callSlots} * kBlockSize;
    // Every count is below its slots (there is always an empty slot), and
    // the sections follow one another up to the end of the file.
    ok = IsPowerOfTwo(f.callSlots) && IsPowerOfTwo(f.countySlots) && f.callSlots <= kMaxBlocks &&
         f.countySlots <= kMaxBlocks && f.callCount < f.callSlots * kSlotsPerBlock &&
         f.countyCount < f.countySlots * kSlotsPerBlock && f.callIndex >= f.countyEntries &&
         f.callIndex <= f.size && LittleEndian(h + 48, 8) == f.size &&
         f.countyIndex + std::uint64_t{f.countySlots} * kBlockSize == f.size;
  }
  if (!ok) Close();
  return ok;
}

// What earlier lookups left goes with the file: entry numbers and block offsets recur from table
// to table, so leftovers would answer from the old one.
void TableReader::Close() {
  file_.reset();
  broken_ = false;
  lastEntry_ = 0;
  lastEntryBytes_.clear();
  lastBlocks_ = {};
  olderBlock_ = 0;
  lastZip_.clear();
  lastCounty_.clear();
}

std::uint8_t TableReader::Features() const { return file_ ? file_->features : 0; }

const std::string& TableReader::Edition() const {
  static const std::string kNone;
  return file_ ? file_->edition : kNone;
}

std::uint32_t TableReader::CallCount() const { return file_ ? file_->callCount : 0; }
std::uint32_t TableReader::HeaderCrc() const { return file_ ? file_->headerCrc : 0; }
int TableReader::Descriptor() const { return file_ ? file_->fd : -1; }

// Reads exactly n bytes at `offset`; false on a failure or short read.
bool TableReader::ReadAt(std::uint64_t offset, char* bytes, std::size_t n) const {
  const File& f = *file_;
  // Compared by subtraction so that a huge offset cannot wrap round: in a file of 100 bytes,
  // offset 90 allows n up to 10.
  if (offset > f.size || n > f.size - offset) return false;
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the file position alone, so copies of a reader can share the descriptor without
    // disturbing each other.
    const ssize_t r =
        Platform().pread(f.fd, bytes + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Holds until Close: FindCall, FindCounty and EachEntry fail at once from then on.
bool TableReader::MarkBroken() {
  broken_ = true;
  return false;
}

// Probes an index of `blocks` blocks for `key`; `match` is called with
// each slot's value (not 0) whose hash matches, and returns 1 for found, 0
// for go on, -1 for a broken table.
template <typename Match>
bool TableReader::Probe(std::uint64_t index, std::uint32_t blocks, std::string_view key,
                        Match match, bool* found) {
  static_assert(sizeof lastBlockBytes_[0] == kBlockSize);
  *found = false;
  const std::uint32_t hash = Hash(key);
  std::uint32_t block = hash & (blocks - 1);
  for (std::uint32_t probed = 0; probed < blocks; ++probed) {
    const std::uint64_t at = index + std::uint64_t{block} * kBlockSize;
    // Two blocks are kept, each under its offset plus 1 so that 0 can mean nothing kept; a 2 here
    // says that neither is the one wanted.
    std::size_t kept = lastBlocks_[0] == at + 1 ? 0 : lastBlocks_[1] == at + 1 ? 1 : 2;
    if (kept == 2) {
      kept = olderBlock_;
      // Cleared before the read: if the read or the check fails, the overwritten bytes must not
      // pass for the old block.
      lastBlocks_[kept] = 0;
      char* read = lastBlockBytes_[kept].data();
      if (!ReadAt(at, read, kBlockSize) || LittleEndian(read + 56, 4) != 0 ||
          Crc32(read, 60) != LittleEndian(read + 60, 4))
        return MarkBroken();
      lastBlocks_[kept] = at + 1;
    }
    olderBlock_ = 1 - kept;
    const char* bytes = lastBlockBytes_[kept].data();
    for (std::uint32_t i = 0; i < kSlotsPerBlock; ++i) {
      const char* s = bytes + i * kSlotSize;
      const auto value = static_cast<std::uint32_t>(LittleEndian(s + 4, 4));
      // An empty slot proves the key absent, because IndexBytes moves an entry to a later block
      // only when the one before it is full.
      if (value == 0) return true;
      // Equal hashes do not prove equal keys, so match still compares the entry itself.
      if (static_cast<std::uint32_t>(LittleEndian(s, 4)) != hash) continue;
      const int result = match(value);
      if (result < 0) return MarkBroken();
      if (result > 0) {
        *found = true;
        return true;
      }
    }
    block = (block + 1) & (blocks - 1);
  }
  // Every slot full: no writer makes such an index.
  return MarkBroken();
}

// Reads entry `number` (1-based); false when it does not check out.
bool TableReader::ReadEntry(std::uint32_t number, std::string* bytes) {
  if (number == lastEntry_) {
    *bytes = lastEntryBytes_;
    return true;
  }
  if (number == 0 || number > file_->callCount) return false;
  bytes->resize(kTableEntrySize);
  // Entries count from 1 because a slot value of 0 means empty; entry 1 follows the header
  // directly.
  const std::uint64_t at = kTableHeaderSize + std::uint64_t{number - 1} * kTableEntrySize;
  if (!ReadAt(at, bytes->data(), kTableEntrySize) || !EntryChecksOut(bytes->data())) return false;
  lastEntry_ = number;
  lastEntryBytes_ = *bytes;
  return true;
}

// False means that the table could not answer. An unknown call gives true with *found false, and
// *entry is then left as it was.
bool TableReader::FindCall(const std::string& call, TableCall* entry, bool* found) {
  *found = false;
  if (broken_ || !file_) return false;
  // CanAdd lets no such call into a table, so no read is needed.
  if (!IsCallSign(call)) return true;
  const std::string padded = Padded(call);
  std::string bytes;
  const auto match = [&](std::uint32_t number) {
    if (!ReadEntry(number, &bytes)) return -1;
    return bytes.compare(0, kCallSize, padded) == 0 ? 1 : 0;
  };
  // The hash is of the unpadded call, as in AppendEntry; only the comparison with the entry uses
  // the padded form.
  if (!Probe(file_->callIndex, file_->callSlots, call, match, found)) return false;
  if (!*found) return true;
  entry->call = call;
  // Kind 1 carries a record and a previous call, kind 0 a new call; what belongs to the other kind
  // comes back empty.
  entry->licensed = bytes[kKindAt] == 1;
  entry->record = entry->licensed ? bytes.substr(kRecordAt, kRecordSize) : std::string();
  entry->previous = entry->licensed ? Unpadded(bytes.data() + kPreviousAt) : std::string();
  entry->newCall = entry->licensed ? std::string() : Unpadded(bytes.data() + kNewCallAt);
  return true;
}

bool TableReader::EachEntry(const std::function<bool(const char* entry)>& visit,
                            std::uint64_t* digest) {
  *digest = kDigestStart;
  if (broken_ || !file_) return false;
  constexpr std::uint32_t kChunk = 4096;  // entries a read
  const std::uint32_t count = file_->callCount;
  std::string bytes;
  for (std::uint32_t first = 0; first < count; first += kChunk) {
    const std::uint32_t n = std::min(kChunk, count - first);
    bytes.resize(std::size_t{n} * kTableEntrySize);
    if (!ReadAt(kTableHeaderSize + std::uint64_t{first} * kTableEntrySize, bytes.data(),
                bytes.size()))
      return MarkBroken();
    for (std::uint32_t i = 0; i < n; ++i) {
      const char* entry = bytes.data() + std::size_t{i} * kTableEntrySize;
      if (!EntryChecksOut(entry)) return MarkBroken();
      *digest = NextDigest(*digest, entry);
      // A visitor that stops does not mark the table broken, and the digest then includes this
      // entry. The pointer is good only during the call, as the next read reuses the buffer.
      if (!visit(entry)) return false;
    }
  }
  return true;
}

bool TableReader::FindCounty(const std::string& zip, std::string* county) {
  county->clear();
  if (broken_ || !file_) return false;
  if (zip.empty() || zip.size() > kCountyZipSize) return true;
  if (zip == lastZip_) {
    *county = lastCounty_;
    return true;
  }
  const std::uint64_t entries = file_->countyEntries;
  const std::uint64_t regionSize = file_->callIndex - entries;
  const auto match = [&](std::uint32_t value) {
    // The slot holds the entry's offset among the county entries plus 1, since 0 marks an empty
    // slot.
    const std::uint64_t at = std::uint64_t{value} - 1;
    // Enough for most entries whole in one read.
    char head[64];
    if (at >= regionSize) return -1;
    const std::size_t headSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, regionSize - at));
    if (!ReadAt(entries + at, head, headSize)) return -1;
    const std::size_t z = static_cast<unsigned char>(head[0]);
    // Tested before the name's length is taken from behind the ZIP: 3 + z covers the ZIP's length
    // byte, the ZIP and the two bytes of that length.
    if (z == 0 || z > kCountyZipSize || 3 + z > headSize) return -1;
    const std::size_t n = static_cast<std::size_t>(LittleEndian(head + 1 + z, 2));
    // A ZIP of 5 bytes and a name of 10 make 3 + 5 + 10 + 4 = 22 bytes. With such a ZIP, 64 bytes
    // hold names of up to 52 whole; an entry with a longer one is read again in full.
    const std::uint64_t total = 3 + z + n + 4;
    if (total > regionSize - at) return -1;
    std::string bytes(head, std::min<std::size_t>(headSize, static_cast<std::size_t>(total)));
    if (bytes.size() < total) {
      bytes.resize(static_cast<std::size_t>(total));
      if (!ReadAt(entries + at, bytes.data(), bytes.size())) return -1;
    }
    if (Crc32(bytes.data(), bytes.size() - 4) != LittleEndian(bytes.data() + bytes.size() - 4, 4))
      return -1;
    if (bytes.compare(1, z, zip) != 0 || z != zip.size()) return 0;
    county->assign(bytes, 3 + z, n);
    return 1;
  };
  bool found = false;
  if (!Probe(file_->countyIndex, file_->countySlots, zip, match, &found)) return false;
  // A miss is kept as well, with an empty county.
  lastZip_ = zip;
  lastCounty_ = *county;
  return true;
}

int OpenTrustedTable(const std::string& path, TableReader* table) {
  int fd = -1;
  const int rc = kestro::OpenTrustedFile(path, &fd);
  if (rc != 0) return rc;
  return table->Open(fd) ? 0 : EINVAL;
}

// --- Writing -----------------------------------------------------------------

TableBuilder::TableBuilder(int fd)
    : fd_(fd), pending_(kTableHeaderSize, '\0'), entryDigest_(kDigestStart) {}

bool TableBuilder::WritePending(bool all) {
  if (!error_.empty()) return false;
  if (pending_.size() < kWriteChunk && !all) return true;
  // write may take fewer bytes than offered, so the loop goes on from what is done; offset_ moves
  // only when everything pending is out.
  std::size_t done = 0;
  while (done < pending_.size()) {
    const ssize_t n = Platform().write(fd_, pending_.data() + done, pending_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("cannot write the answer table: ") +
               (n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  offset_ += pending_.size();
  pending_.clear();
  return true;
}

// Appends an entry whose bytes are made and checked.
bool TableBuilder::AppendEntry(const std::string& call, const char* entry) {
  lastCall_ = call;
  pending_.append(entry, kTableEntrySize);
  entryDigest_ = NextDigest(entryDigest_, entry);
  // The size before the push plus 1 is this entry's number, so the first call gets 1. The hash
  // goes in the upper 32 bits, where IndexBytes looks for it.
  calls_.push_back(std::uint64_t{Hash(call)} << 32 | (calls_.size() + 1));
  return WritePending(false);
}

bool TableBuilder::CanAdd(const std::string& call) {
  // Calls must strictly ascend, so a repeated one is refused too. None may follow a county: the
  // reader finds an entry by its number alone, which needs the call entries in one run.
  if (!IsCallSign(call) || (!lastCall_.empty() && call <= lastCall_) || countyStart_ != 0 ||
      calls_.size() + 1 >= std::size_t{kMaxBlocks} * kSlotsPerBlock / 2) {
    error_ = "the answer table cannot hold the call " + call;
    return false;
  }
  return true;
}

bool TableBuilder::AddCall(const TableCall& call) {
  if (!error_.empty()) return false;
  if (!CanAdd(call.call)) return false;
  if ((call.licensed && call.record.size() != kRecordSize) || call.previous.size() > kCallSize ||
      call.newCall.size() > kCallSize) {
    error_ = "the answer table cannot hold the call " + call.call;
    return false;
  }
  std::string entry(kTableEntrySize, '\0');
  entry.replace(0, kCallSize, Padded(call.call));
  entry[kKindAt] = call.licensed ? 1 : 0;
  entry.replace(kRecordAt, kRecordSize,
                call.licensed ? call.record : std::string(kRecordSize, ' '));
  entry.replace(kPreviousAt, kCallSize, Padded(call.licensed ? call.previous : std::string()));
  entry.replace(kNewCallAt, kCallSize, Padded(call.licensed ? std::string() : call.newCall));
  Put(&entry, kEntryChecked, Crc32(entry.data(), kEntryChecked), 4);
  return AppendEntry(call.call, entry.data());
}

// Takes an entry in the form EachEntry passes to its visitor and keeps its CRC as it stands; only
// the call and its order are tested here.
bool TableBuilder::AddEntry(const char* entry) {
  if (!error_.empty()) return false;
  const std::string call = Unpadded(entry);
  if (!CanAdd(call)) return false;
  return AppendEntry(call, entry);
}

bool TableBuilder::AddCounty(const std::string& zip, const std::string& name) {
  if (!error_.empty()) return false;
  if (countyStart_ == 0) countyStart_ = Position();
  const std::uint64_t at = Position() - countyStart_;
  if (zip.empty() || zip.size() > kCountyZipSize || name.size() > 0xFFFF || at + 1 > 0xFFFFFFFFu ||
      counties_.size() + 1 >= std::size_t{kMaxBlocks} * kSlotsPerBlock / 2) {
    error_ = "the answer table cannot hold the county of " + zip;
    return false;
  }
  std::string entry;
  entry += static_cast<char>(zip.size());
  entry += zip;
  Append(&entry, name.size(), 2);
  entry += name;
  // The CRC is worked out before Append lengthens the string, so it covers both lengths, the ZIP
  // and the name but not itself.
  Append(&entry, Crc32(entry.data(), entry.size()), 4);
  pending_ += entry;
  counties_.push_back(std::uint64_t{Hash(zip)} << 32 | (at + 1));
  return WritePending(false);
}

bool TableBuilder::Finish(std::uint8_t features, const std::string& edition) {
  if (!error_.empty()) return false;
  const std::uint32_t callSlots = BlocksFor(calls_.size());
  const std::uint32_t countySlots = BlocksFor(counties_.size());
  const std::uint64_t callIndex = Position();
  // Each index written as it is made: at 1.5 million calls the call index
  // alone is 32 MB.
  if (!WritePending(true)) return false;
  // Assigning replaces pending_, so what it held must have been written out first.
  pending_ = IndexBytes(calls_, callSlots);
  if (!WritePending(true)) return false;
  pending_ = IndexBytes(counties_, countySlots);
  if (!WritePending(true)) return false;
  const std::uint64_t size = offset_;
  std::string h(kTableHeaderSize, '\0');
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  Put(&h, 8, kTableVersion, 4);
  Put(&h, 12, callSlots, 4);
  Put(&h, 16, calls_.size(), 4);
  Put(&h, 20, countySlots, 4);
  Put(&h, 24, counties_.size(), 4);
  h[28] = static_cast<char>(features);
  std::string ed = edition.substr(0, kEditionSize);
  ed.resize(kEditionSize, ' ');
  h.replace(29, kEditionSize, ed);
  Put(&h, 40, callIndex, 8);
  Put(&h, 48, size, 8);
  // Comes after the other fields because it covers them; bytes 56 to 59 stay zero, as Open
  // demands.
  headerCrc_ = Crc32(h.data(), 60);
  Put(&h, 60, headerCrc_, 4);
  // Written last, so a build that stops earlier leaves zeros in place of the magic bytes, and Open
  // refuses them.
  if (Platform().pwrite(fd_, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
    error_ = std::string("cannot write the answer table: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace samapi
