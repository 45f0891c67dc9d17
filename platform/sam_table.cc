/*
 * Builds and reads a file of call signs and ZIP counties, and answers SAM interrupt requests from
 * it. The file is a header, call entries of one size, county entries of varying length, then a
 * hash index for each. A builder takes BeginSamTable, the calls in ascending order, the counties
 * and FinishSamTable, in that order. SamTableOrSocketInterrupt opens the table at the first
 * request and keeps the outcome for later ones; a request then runs through AnswerFromSamTable and
 * AnswerRequest to the two Find functions, which share Probe and ReadAt. Damage met there marks
 * the table broken, and it gives no more answers until opened again.
 */
#include "platform/sam_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/crc32.h"
#include "common/text.h"
#include "platform/platform.h"

namespace kestro {
namespace {

constexpr char kMagic[8] = {'K', 'S', 'A', 'M', 'T', 'A', 'B', '\0'};
constexpr std::size_t kEditionSize = 11;
// Four bytes of hash, then four of value, low byte first. Value 0 marks an empty slot, so entry
// numbers and county offsets are stored plus one.
constexpr std::size_t kSlotSize = 8;
// An index block: seven slots, four zero bytes and the CRC-32 of the 60
// bytes before it; one pread while probing.
constexpr std::size_t kBlockSize = 64;
constexpr std::uint32_t kSlotsPerBlock = 7;
static_assert(sizeof(SamTable::lastBlockBytes) == kBlockSize);
// At this limit there are 2^26 * 7 = 469,762,048 slots, so products of blocks and slots stay
// within 32 bits.
constexpr std::uint32_t kMaxBlocks = 1u << 26;
constexpr std::size_t kMaxZip = 5;
constexpr std::size_t kWriteChunk = 1 << 20;

// FNV-1a (64 bits) over the CRCs of the call entries, in order.
constexpr std::uint64_t kDigestStart = 14695981039346656037u;
// Only the entry's last four bytes, its CRC, go in, since they already stand for the rest. The
// builder and EachSamTableEntry use the same sum, so their digests can be compared; the same
// entries in another order give another digest.
std::uint64_t NextDigest(std::uint64_t digest, const char* entry) {
  for (std::size_t i = kSamTableEntrySize - 4; i < kSamTableEntrySize; ++i) {
    digest ^= static_cast<unsigned char>(entry[i]);
    digest *= 1099511628211u;
  }
  return digest;
}

// FNV-1a in 32 bits. The result is stored in the index, so changing it makes existing tables
// unreadable unless kSamTableVersion changes too. The cast keeps bytes above 7Fh from being
// sign-extended.
std::uint32_t Hash(std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Writes the low byte first: 0102h in two bytes becomes 02h 01h. The string must already reach to
// at + n; Append is the one that makes room.
void Put(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

void Append(std::string& bytes, std::uint64_t value, std::size_t n) {
  const std::size_t at = bytes.size();
  bytes.resize(at + n);
  Put(bytes, at, value, n);
}

// Zero needs its own test, because 0 & (0 - 1) is 0 as well. The probing depends on this: hash &
// (blocks - 1) reaches every block only when blocks is a power of two.
bool IsPowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Gives exactly six bytes, "W1AW" becoming "W1AW" and two blanks, so that calls in entries can be
// compared as fixed fields.
std::string Padded(const std::string& call) {
  std::string field = call.substr(0, 6);
  field.resize(6, ' ');
  return field;
}

std::string Unpadded(const char* field) {
  std::string text(field, 6);
  TrimTrailingBlanks(text);
  return text;
}

// Reads exactly n bytes at `offset`; false on a failure or short read.
bool ReadAt(const SamTable& table, std::uint64_t offset, char* bytes, std::size_t n) {
  // Subtracts only after offset is known to be within the file, so no sum can overflow. With size
  // 100, offset 90 and n 20, the test is 20 > 10.
  if (offset > table.size || n > table.size - offset) return false;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        Platform().pread(table.fd, bytes + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    // A result of 0 means the file has become shorter since its size was taken.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Returns false so that a caller can mark the table and fail in one statement.
bool Broken(SamTable& table) {
  table.broken = true;
  return false;
}

// Probes an index of `blocks` blocks for `key`; `match` is called with
// each slot's value (not 0) whose hash matches, and returns 1 for found, 0
// for go on, -1 for a broken table.
template <typename Match>
bool Probe(SamTable& table, std::uint64_t index, std::uint32_t blocks, std::string_view key,
           Match match, bool* found) {
  *found = false;
  const std::uint32_t hash = Hash(key);
  // The low bits of the hash choose the first block. IndexBytes must start from the same block and
  // move on in the same way, or entries are not found.
  std::uint32_t block = hash & (blocks - 1);
  for (std::uint32_t probed = 0; probed < blocks; ++probed) {
    const std::uint64_t at = index + std::uint64_t{block} * kBlockSize;
    char* bytes = table.lastBlockBytes.data();
    // lastBlock holds the offset plus one, so that 0 can mean that no block is held.
    if (table.lastBlock != at + 1) {
      // Forgets the held block before reading over it: a failed read leaves the bytes half
      // replaced, and they must not pass for a checked block.
      table.lastBlock = 0;
      if (!ReadAt(table, at, bytes, kBlockSize) || LittleEndian(bytes + 56, 4) != 0 ||
          Crc32(bytes, 60) != LittleEndian(bytes + 60, 4))
        return Broken(table);
      table.lastBlock = at + 1;
    }
    for (std::uint32_t i = 0; i < kSlotsPerBlock; ++i) {
      const char* s = bytes + i * kSlotSize;
      const auto value = static_cast<std::uint32_t>(LittleEndian(s + 4, 4));
      // A block is filled from its front and the next one used only when it is full, so the first
      // empty slot proves that the key is absent. True here means that the table is sound; found
      // stays false.
      if (value == 0) return true;
      // Sorts out most slots without reading an entry. Equal hashes can still belong to different
      // keys, which is why match compares the key itself.
      if (static_cast<std::uint32_t>(LittleEndian(s, 4)) != hash) continue;
      const int result = match(value);
      if (result < 0) return Broken(table);
      if (result > 0) {
        *found = true;
        return true;
      }
    }
    block = (block + 1) & (blocks - 1);
  }
  // Every slot full: no writer makes such an index.
  return Broken(table);
}

// Reads entry `number` (1-based); false when it does not check out.
bool ReadEntry(SamTable& table, std::uint32_t number, std::string* bytes) {
  // Requests about the same call one after another read its entry only once. Only bytes that
  // passed the checks below are kept.
  if (number == table.lastEntry) {
    *bytes = table.lastEntryBytes;
    return true;
  }
  if (number == 0 || number > table.callCount) return false;
  bytes->resize(kSamTableEntrySize);
  const std::uint64_t at = kSamTableHeaderSize + std::uint64_t{number - 1} * kSamTableEntrySize;
  if (!ReadAt(table, at, bytes->data(), kSamTableEntrySize)) return false;
  if (Crc32(bytes->data(), 144) != LittleEndian(bytes->data() + 144, 4)) return false;
  // Byte 6 is the licensed flag, and no other value is accepted even under a correct CRC.
  if ((*bytes)[6] != 0 && (*bytes)[6] != 1) return false;
  table.lastEntry = number;
  table.lastEntryBytes = *bytes;
  return true;
}

void CleanUp(std::string& text) {
  TrimBlanks(text);
  UpperCase(text);
}

// The request's field of `width` bytes at `offset`, up to its first NUL,
// trimmed and upper-cased; empty where the request is shorter.
std::string FieldAt(const std::string& request, std::size_t offset, std::size_t width) {
  if (request.size() <= offset) return std::string();
  std::string field = request.substr(offset, width);
  if (const std::size_t nul = field.find('\0'); nul != std::string::npos) field.resize(nul);
  CleanUp(field);
  return field;
}

// Sets the byte at 1-based `position` where the buffer reaches.
void SetByte(std::string* buffer, std::size_t position, std::uint8_t value) {
  // Bytes beyond the buffer are dropped without an error; the buffer never grows.
  if (position >= 1 && position <= buffer->size())
    (*buffer)[position - 1] = static_cast<char>(value);
}

// Puts `text` from 1-based `position` on, as far as the buffer reaches.
void PutText(std::string* buffer, std::size_t position, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    SetByte(buffer, position + i, static_cast<std::uint8_t>(text[i]));
}

// In the Answer functions, false means that the table failed. A call that is not found is still an
// answer, and returns true.
bool AnswerRecord(SamTable& table, const std::string& request, std::string* buffer) {
  const std::string call = CallOfRecordRequest(request);
  // Anything but a call sign is not in the database: the buffer stays as
  // it came, without the call.
  if (!IsCallSign(call)) return true;
  SamTableCall entry;
  bool found = false;
  if (!FindSamTableCall(table, call, &entry, &found)) return false;
  if (!found || !entry.licensed) return true;
  // The client asks for the county of the record's ZIP next: a record is
  // answered only while that can be read, so that a damaged table gives
  // the whole SAM block or none.
  std::string zip = FieldAt(entry.record, kSamTableZipOffset, 5);
  std::string county;
  if (!zip.empty() && !FindSamTableCounty(table, zip, &county)) return false;
  PutText(buffer, 41, entry.record);
  return true;
}

bool AnswerCounty(SamTable& table, const std::string& request, std::string* buffer) {
  std::string zip = FieldAt(request, 4, 5);
  std::string county;
  if (!zip.empty() && !FindSamTableCounty(table, zip, &county)) return false;
  // Status 00h even without a county, so that the client still shows the
  // dates and the old call.
  SetByte(buffer, 1, 0x00);
  // Also keeps the subtraction in the next line from going below zero.
  if (county.empty() || buffer->size() < 5) return true;
  // Leaves room for the closing NUL. A buffer of 20 bytes takes at most 15 characters, at
  // positions 5 to 19, with the NUL at 20.
  county.resize(std::min(county.size(), buffer->size() - 5));
  PutText(buffer, 5, county);
  SetByte(buffer, 5 + county.size(), 0x00);
  return true;
}

// 17h (new call, at 5) and 18h (old call, at 9).
bool AnswerCallLink(SamTable& table, const std::string& request, bool newCall,
                    std::string* buffer) {
  const std::string call = CallOfCallField(request, newCall ? 4 : 6);
  SamTableCall entry;
  bool found = false;
  if (IsCallSign(call) && !FindSamTableCall(table, call, &entry, &found)) return false;
  // FindSamTableCall fills newCall only for an entry that is not licensed and previous only for a
  // licensed one. So 17h finds nothing for a licensed call, and 18h nothing for the others.
  const std::string& link = newCall ? entry.newCall : entry.previous;
  if (!found || link.empty()) {
    // Status 01h covers a text that is no call sign, an unknown call and an entry without a link.
    SetByte(buffer, 1, 0x01);
    return true;
  }
  SetByte(buffer, 1, 0x00);
  PutText(buffer, newCall ? 5 : 9, Padded(link));
  return true;
}

bool AnswerRequest(SamTable& table, const std::string& request, std::string* buffer) {
  // Reads the first byte without a test: AnswerFromSamTable has already turned away an empty
  // request.
  switch (static_cast<std::uint8_t>(request[0])) {
    case 0x02:
    case 0x16:
      SetByte(buffer, 1, 0x00);
      SetByte(buffer, 5, table.features);
      return true;
    case 0x03:
      SetByte(buffer, 1, 0x00);
      PutText(buffer, 4, table.edition);
      return true;
    case 0x04:
      return AnswerRecord(table, request, buffer);
    case 0x15:
      return AnswerCounty(table, request, buffer);
    case 0x17:
      return AnswerCallLink(table, request, true, buffer);
    case 0x18:
      return AnswerCallLink(table, request, false, buffer);
    default:
      return true;
  }
}

bool WritePending(SamTableBuilder& b, bool all) {
  if (!b.error.empty()) return false;
  // Small entries are gathered until there is 1 MB to write, unless all asks for the rest now.
  if (b.pending.size() < kWriteChunk && !all) return true;
  std::size_t done = 0;
  while (done < b.pending.size()) {
    const ssize_t n = ::write(b.fd, b.pending.data() + done, b.pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error stays in the builder, and each later step returns false at once, so a caller may
      // look at the result of FinishSamTable alone.
      b.error = std::string("cannot write the answer table: ") +
                (n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Moves bytes from pending to offset without changing their sum, so Position gives the same
  // value before and after a write.
  b.offset += b.pending.size();
  b.pending.clear();
  return true;
}

std::uint64_t Position(const SamTableBuilder& b) { return b.offset + b.pending.size(); }

// The blocks of an index of `entries` (hash << 32 | value).
std::string IndexBytes(const std::vector<std::uint64_t>& entries, std::uint32_t blocks) {
  std::string bytes(std::size_t{blocks} * kBlockSize, '\0');
  // Counts the filled slots of each block. The search below ends only when some block has room,
  // which BlocksFor and the limits on adding ensure.
  std::vector<std::uint32_t> used(blocks, 0);
  for (const std::uint64_t e : entries) {
    const auto hash = static_cast<std::uint32_t>(e >> 32);
    // With 4 blocks, hash 0Bh starts at block 3; if that is full the entry goes to block 0, just
    // where Probe looks next.
    std::uint32_t block = hash & (blocks - 1);
    while (used[block] == kSlotsPerBlock) block = (block + 1) & (blocks - 1);
    const std::size_t at = std::size_t{block} * kBlockSize + used[block]++ * kSlotSize;
    Put(bytes, at, hash, 4);
    Put(bytes, at + 4, e & 0xFFFFFFFFu, 4);
  }
  for (std::uint32_t b = 0; b < blocks; ++b)
    Put(bytes, std::size_t{b} * kBlockSize + 60,
        Crc32(bytes.data() + std::size_t{b} * kBlockSize, 60), 4);
  return bytes;
}

// Slots at most half full.
std::uint32_t BlocksFor(std::size_t count) {
  // For 10 entries: 1 block gives 7 / 2 = 3, 2 give 7, 4 give 14, so the answer is 4. Doubling
  // from 1 keeps the number a power of two.
  std::uint32_t blocks = 1;
  while (blocks < kMaxBlocks && std::size_t{blocks} * kSlotsPerBlock / 2 < count) blocks *= 2;
  return blocks;
}

// --- The run's table -------------------------------------------------------

// 0: not looked for yet; 1: answering from `g_table`; -1: socket; -2: SAM
// absent (a table that does not check out).
int g_tableState = 0;
// The multiplex id that g_tableState was found for; a request with another id starts the search
// again.
std::uint8_t g_tableId = 0;
SamTable g_table;

// The one trust rule for a path: it is resolved name by name, following
// every symbolic link met on the way (in the path, in a link's target, in
// the directories either names), and every directory that holds a name
// looked up, from the root down, is trusted (OwnerTrusted). A directory
// that holds a further directory may instead be root's with the sticky bit
// (/tmp): nobody else can remove or rename what others put there. The name
// reached last must be `opened`, the file as opened, which is trusted too.
bool PathTrusted(const std::string& path, const struct stat& opened, const TrustedOwners& owners) {
  std::string start = path;
  if (start.empty()) return false;
  if (start[0] != '/') {
    char cwd[4096];
    // On Linux the result may not start with '/' when the current directory cannot be reached from
    // the root, and such a name cannot be walked.
    if (::getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return false;
    start = std::string(cwd) + "/" + start;
  }
  std::vector<std::string> names;  // still to look up, the next one last
  // Pushes the names from last to first, "/a/b" as "b" and then "a", so that the back is the next
  // to look up. A link's target pushed later lies on top and is walked before the rest of the
  // path.
  const auto pushPath = [&names](const std::string& p) {
    std::size_t end = p.size();
    while (end > 0) {
      const std::size_t slash = p.rfind('/', end - 1);
      const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
      names.push_back(p.substr(begin, end - begin));
      if (slash == std::string::npos) break;
      end = slash;
    }
  };
  pushPath(start);
  std::string dir;  // the directory reached, without links; empty for the root
  int links = 0;
  bool found = false;
  while (!names.empty()) {
    const std::string name = names.back();
    names.pop_back();
    if (name.empty() || name == ".") continue;
    if (found) return false;  // a file is no directory
    if (name == "..") {
      // dir contains no links, so cutting its last name gives the true parent: "/a/b" becomes
      // "/a", and "/a" becomes the root. At the root it stays there.
      dir.resize(dir.empty() ? 0 : dir.rfind('/'));
      continue;
    }
    const std::string holderPath = dir.empty() ? std::string("/") : dir;
    const std::string entryPath = dir + "/" + name;
    struct stat holder {
    }, entry{};
    // lstat does not follow a link, so the link itself is seen and its target is walked name by
    // name like the rest.
    if (Platform().lstat(holderPath.c_str(), &holder) != 0 || !S_ISDIR(holder.st_mode) ||
        Platform().lstat(entryPath.c_str(), &entry) != 0)
      return false;
    // Holds only for a directory inside a directory: a file or link lying directly in /tmp does
    // not pass this way. The inner directory is judged itself when the next name is looked up in
    // it.
    const bool sticky =
        S_ISDIR(entry.st_mode) && holder.st_uid == 0 && (holder.st_mode & S_ISVTX) != 0;
    if (!sticky && !OwnerTrusted(holder, owners)) return false;
    if (S_ISLNK(entry.st_mode)) {
      char target[4096];
      const ssize_t n = Platform().readLink(entryPath.c_str(), target, sizeof target);
      // The count ends links that lead in a circle. A target that fills the buffer may have been
      // cut short, so it is refused.
      if (++links > 40 || n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
      // A relative target goes on from the directory that holds the link, so dir is left as it is.
      if (target[0] == '/') dir.clear();
      pushPath(std::string(target, static_cast<std::size_t>(n)));
    } else if (S_ISDIR(entry.st_mode)) {
      dir = entryPath;
    } else {
      // Device and inode tie the walk to the descriptor already open: if the name was given to
      // another file in between, they differ.
      found = entry.st_dev == opened.st_dev && entry.st_ino == opened.st_ino;
      if (!found) return false;
    }
  }
  return found && S_ISREG(opened.st_mode) && OwnerTrusted(opened, owners);
}

}  // namespace

// Accepts no lower case, so request text must go through CleanUp first.
bool IsCallSign(std::string_view call) {
  if (call.empty() || call.size() > 6) return false;
  for (const char c : call)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Takes everything from offset 6 to the end and drops one closing NUL. A text that is too long is
// not cut to six bytes, so IsCallSign refuses it instead of finding a different, shorter call.
std::string CallOfRecordRequest(const std::string& request) {
  if (request.size() <= 6) return std::string();
  std::string call = request.substr(6);
  if (call.back() == '\0') call.pop_back();
  CleanUp(call);
  return call;
}

std::string CallOfCallField(const std::string& request, std::size_t offset) {
  return FieldAt(request, offset, 6);
}

// Takes over fd: it is closed here when the table does not check out, and otherwise by
// CloseSamTable.
bool OpenSamTable(int fd, SamTable* table) {
  *table = SamTable();
  table->fd = fd;
  struct stat st {};
  char h[kSamTableHeaderSize];
  bool ok = Platform().fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // Must be set before the header is read, because ReadAt checks each range against it.
    table->size = static_cast<std::uint64_t>(st.st_size);
    ok = ReadAt(*table, 0, h, sizeof h) && std::memcmp(h, kMagic, sizeof kMagic) == 0 &&
         LittleEndian(h + 8, 4) == kSamTableVersion && LittleEndian(h + 56, 4) == 0 &&
         Crc32(h, 60) == LittleEndian(h + 60, 4);
  }
  if (ok) {
    table->callSlots = static_cast<std::uint32_t>(LittleEndian(h + 12, 4));
    table->callCount = static_cast<std::uint32_t>(LittleEndian(h + 16, 4));
    table->countySlots = static_cast<std::uint32_t>(LittleEndian(h + 20, 4));
    table->countyCount = static_cast<std::uint32_t>(LittleEndian(h + 24, 4));
    table->features = static_cast<std::uint8_t>(h[28]);
    table->edition.assign(h + 29, kEditionSize);
    table->headerCrc = static_cast<std::uint32_t>(LittleEndian(h + 60, 4));
    table->callIndex = LittleEndian(h + 40, 8);
    // Not stored in the header but worked out, as the county entries follow the last call entry
    // directly.
    table->countyEntries =
        kSamTableHeaderSize + std::uint64_t{table->callCount} * kSamTableEntrySize;
    table->countyIndex = table->callIndex + std::uint64_t{table->callSlots} * kBlockSize;
    // Every count is below its slots (there is always an empty slot), and
    // the sections follow one another up to the end of the file.
    ok = IsPowerOfTwo(table->callSlots) && IsPowerOfTwo(table->countySlots) &&
         table->callSlots <= kMaxBlocks && table->countySlots <= kMaxBlocks &&
         table->callCount < table->callSlots * kSlotsPerBlock &&
         table->countyCount < table->countySlots * kSlotsPerBlock &&
         table->callIndex >= table->countyEntries && table->callIndex <= table->size &&
         LittleEndian(h + 48, 8) == table->size &&
         table->countyIndex + std::uint64_t{table->countySlots} * kBlockSize == table->size;
  }
  if (!ok) {
    Platform().close(fd);
    *table = SamTable();
  }
  return ok;
}

void CloseSamTable(SamTable* table) {
  if (table->fd >= 0) Platform().close(table->fd);
  *table = SamTable();
}

// A false result means that the table cannot be used; whether the call exists is told by found
// alone. On a hit, bytes still holds the entry that match accepted last.
bool FindSamTableCall(SamTable& table, const std::string& call, SamTableCall* entry, bool* found) {
  *found = false;
  if (table.broken || table.fd < 0) return false;
  if (!IsCallSign(call)) return true;
  const std::string padded = Padded(call);
  std::string bytes;
  const auto match = [&](std::uint32_t number) {
    // The -1 makes Probe mark the whole table as broken, not just this entry.
    if (!ReadEntry(table, number, &bytes)) return -1;
    return bytes.compare(0, 6, padded) == 0 ? 1 : 0;
  };
  if (!Probe(table, table.callIndex, table.callSlots, call, match, found)) return false;
  if (!*found) return true;
  entry->call = call;
  entry->licensed = bytes[6] == 1;
  entry->record = entry->licensed ? bytes.substr(7, kSamTableRecordSize) : std::string();
  entry->previous = entry->licensed ? Unpadded(bytes.data() + 129) : std::string();
  entry->newCall = entry->licensed ? std::string() : Unpadded(bytes.data() + 135);
  return true;
}

// Reads the entries in file order and past the one-entry cache. When visit returns false the walk
// stops with false, but the table is not broken, and digest then covers the entries up to and
// including that one.
bool EachSamTableEntry(SamTable& table, const std::function<bool(const char* entry)>& visit,
                       std::uint64_t* digest) {
  *digest = kDigestStart;
  if (table.broken || table.fd < 0) return false;
  constexpr std::uint32_t kChunk = 4096;  // entries a read
  std::string bytes;
  for (std::uint32_t first = 0; first < table.callCount; first += kChunk) {
    const std::uint32_t n = std::min(kChunk, table.callCount - first);
    bytes.resize(std::size_t{n} * kSamTableEntrySize);
    if (!ReadAt(table, kSamTableHeaderSize + std::uint64_t{first} * kSamTableEntrySize,
                bytes.data(), bytes.size()))
      return Broken(table);
    for (std::uint32_t i = 0; i < n; ++i) {
      const char* entry = bytes.data() + std::size_t{i} * kSamTableEntrySize;
      if (Crc32(entry, 144) != LittleEndian(entry + 144, 4) || (entry[6] != 0 && entry[6] != 1))
        return Broken(table);
      *digest = NextDigest(*digest, entry);
      if (!visit(entry)) return false;
    }
  }
  return true;
}

bool FindSamTableCounty(SamTable& table, const std::string& zip, std::string* county) {
  county->clear();
  if (table.broken || table.fd < 0) return false;
  if (zip.empty() || zip.size() > kMaxZip) return true;
  // Cannot wrap, since OpenSamTable refuses a call index that lies before the county entries.
  const std::uint64_t regionSize = table.callIndex - table.countyEntries;
  const auto match = [&](std::uint32_t value) {
    const std::uint64_t at = std::uint64_t{value} - 1;
    // Enough for most entries whole in one read.
    char head[64];
    if (at >= regionSize) return -1;
    const std::size_t headSize =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, regionSize - at));
    if (!ReadAt(table, table.countyEntries + at, head, headSize)) return -1;
    const std::size_t z = static_cast<unsigned char>(head[0]);
    // Checked before the name's length is read, so that its two bytes lie within what was read.
    if (z == 0 || z > kMaxZip || 3 + z > headSize) return -1;
    const std::size_t n = static_cast<std::size_t>(LittleEndian(head + 1 + z, 2));
    // ZIP length, ZIP, two bytes of name length, name and CRC. ZIP 02134 with a name of 7 letters
    // takes 3 + 5 + 7 + 4 = 19 bytes.
    const std::uint64_t total = 3 + z + n + 4;
    if (total > regionSize - at) return -1;
    std::string bytes(head, std::min<std::size_t>(headSize, static_cast<std::size_t>(total)));
    // Needed only above 64 bytes, which with a ZIP of five digits means a name longer than 52.
    if (bytes.size() < total) {
      bytes.resize(static_cast<std::size_t>(total));
      if (!ReadAt(table, table.countyEntries + at, bytes.data(), bytes.size())) return -1;
    }
    if (Crc32(bytes.data(), bytes.size() - 4) != LittleEndian(bytes.data() + bytes.size() - 4, 4))
      return -1;
    // Another ZIP with the same hash: the probe goes on to the next slot.
    if (bytes.compare(1, z, zip) != 0 || z != zip.size()) return 0;
    county->assign(bytes, 3 + z, n);
    return 1;
  };
  // Not passed on: an unknown ZIP leaves county empty and is no failure.
  bool found = false;
  return Probe(table, table.countyIndex, table.countySlots, zip, match, &found);
}

bool AnswerFromSamTable(SamTable& table, std::uint8_t multiplexId, std::uint16_t* ax,
                        const std::string& request, std::string* buffer) {
  if (table.broken || table.fd < 0) return false;
  // The high byte of AX names the multiplex id. A request for another one is left as it came.
  if ((*ax >> 8) != multiplexId) return true;
  const std::uint8_t al = *ax & 0xFF;
  // Function 00h asks whether anyone answers at this id, and 01h in the low byte says yes: 8000h
  // becomes 8001h.
  if (al == 0x00) {
    *ax = static_cast<std::uint16_t>(multiplexId << 8 | 0x01);
    return true;
  }
  if (al != 0x01 || request.empty()) return true;
  // The answer is built in a copy, so a table that fails halfway leaves the caller's buffer as it
  // was.
  std::string answer = *buffer;
  if (!AnswerRequest(table, request, &answer)) return false;
  *buffer = answer;
  return true;
}

std::string SamTablePath(std::uint8_t multiplexId) {
  static const char kHex[] = "0123456789ABCDEF";
  // Always two hex digits: id 0Ah gives samapi-0A.table.
  return SamApiDirectory() + "/samapi-" + kHex[multiplexId >> 4] + kHex[multiplexId & 15] +
         ".table";
}

int OpenTrustedSamTable(const std::string& path, SamTable* table) {
  // Without waiting: whatever the name is, a FIFO must not hold the run.
  const int fd = Platform().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  // A missing directory and a missing file both come down to no table.
  if (fd < 0) return errno == ENOTDIR ? ENOENT : errno;
  struct stat st {};
  // The file is opened first and the path walked afterwards, so that PathTrusted can compare each
  // name with the file really held.
  const bool trusted = Platform().fstat(fd, &st) == 0 && PathTrusted(path, st, SamTrustedOwners());
  if (!trusted) {
    Platform().close(fd);
    return EPERM;
  }
  // OpenSamTable has already closed fd when it fails. EINVAL is thus kept for a table that passed
  // the trust rule but is damaged.
  return OpenSamTable(fd, table) ? 0 : EINVAL;
}

void SamTableOrSocketInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  const auto id = static_cast<std::uint8_t>(*ax >> 8);
  if (g_tableState == 0 || id != g_tableId) {
    ResetSamTable();
    g_tableId = id;
    const int rc = OpenTrustedSamTable(SamTablePath(id), &g_table);
    // A damaged table does not fall back to the socket: in state -2 neither branch below runs, and
    // AX and the buffer go back unchanged, as if no SAM were there.
    g_tableState = rc == 0 ? 1 : rc == EINVAL ? -2 : -1;
  }
  if (g_tableState == -1) {
    SamSocketInterrupt(ax, request, buffer);
  } else if (g_tableState == 1) {
    // The result can be ignored: on failure AX and the buffer are untouched, and a broken table
    // fails later requests in the same way.
    AnswerFromSamTable(g_table, id, ax, request, buffer);
  }
}

void ResetSamTable() {
  CloseSamTable(&g_table);
  g_tableState = 0;
}

// Offsets count from here, so fd must stand at the start of an empty file. It must not be open for
// appending, because on Linux pwrite would then add the header at the end.
void BeginSamTable(int fd, SamTableBuilder* builder) {
  *builder = SamTableBuilder();
  builder->fd = fd;
  // Keeps the header's place with zero bytes. The real header comes last, so a file left half
  // written lacks the magic and does not open.
  builder->pending.assign(kSamTableHeaderSize, '\0');
  builder->offset = 0;
  builder->entryDigest = kDigestStart;
}

namespace {

// Appends an entry whose bytes are made and checked.
bool AppendEntry(SamTableBuilder& b, const std::string& call, const char* entry) {
  b.lastCall = call;
  b.pending.append(entry, kSamTableEntrySize);
  b.entryDigest = NextDigest(b.entryDigest, entry);
  // The size before the push plus one is the entry's number, counted from 1 as ReadEntry expects.
  b.calls.push_back(std::uint64_t{Hash(call)} << 32 | (b.calls.size() + 1));
  return WritePending(b, false);
}

bool CanAdd(SamTableBuilder& b, const std::string& call) {
  // Calls must rise strictly, so a duplicate is refused too. Once a county is added no call may
  // follow, because the reader takes all call entries to lie together after the header.
  if (!IsCallSign(call) || (!b.lastCall.empty() && call <= b.lastCall) || b.countyStart != 0 ||
      b.calls.size() + 1 >= std::size_t{kMaxBlocks} * kSlotsPerBlock / 2) {
    b.error = "the answer table cannot hold the call " + call;
    return false;
  }
  return true;
}

}  // namespace

bool AddSamTableCall(SamTableBuilder& b, const SamTableCall& call) {
  if (!b.error.empty()) return false;
  if (!CanAdd(b, call.call)) return false;
  if ((call.licensed && call.record.size() != kSamTableRecordSize) || call.previous.size() > 6 ||
      call.newCall.size() > 6) {
    b.error = "the answer table cannot hold the call " + call.call;
    return false;
  }
  std::string entry(kSamTableEntrySize, '\0');
  entry.replace(0, 6, Padded(call.call));
  entry[6] = call.licensed ? 1 : 0;
  // An entry that is not licensed gets blanks for the record and the previous call, and a licensed
  // one blanks for the new call, whatever the caller passed in those fields.
  entry.replace(7, kSamTableRecordSize,
                call.licensed ? call.record : std::string(kSamTableRecordSize, ' '));
  entry.replace(129, 6, Padded(call.licensed ? call.previous : std::string()));
  entry.replace(135, 6, Padded(call.licensed ? std::string() : call.newCall));
  Put(entry, 144, Crc32(entry.data(), 144), 4);
  return AppendEntry(b, call.call, entry.data());
}

// Copies an entry byte for byte, CRC included, and does not check it. The caller must pass one
// that has been verified, such as those EachSamTableEntry hands to visit.
bool AddSamTableEntry(SamTableBuilder& b, const char* entry) {
  if (!b.error.empty()) return false;
  const std::string call = Unpadded(entry);
  if (!CanAdd(b, call)) return false;
  return AppendEntry(b, call, entry);
}

bool AddSamTableCounty(SamTableBuilder& b, const std::string& zip, const std::string& name) {
  if (!b.error.empty()) return false;
  // Fixed at the first county. It cannot be 0 afterwards, since the header's bytes already count
  // in Position, so 0 can mean that there is no county yet.
  if (b.countyStart == 0) b.countyStart = Position(b);
  const std::uint64_t at = Position(b) - b.countyStart;
  // The offset plus one must fit the four value bytes of a slot, and the name's length the two
  // bytes before it.
  if (zip.empty() || zip.size() > kMaxZip || name.size() > 0xFFFF || at + 1 > 0xFFFFFFFFu ||
      b.counties.size() + 1 >= std::size_t{kMaxBlocks} * kSlotsPerBlock / 2) {
    b.error = "the answer table cannot hold the county of " + zip;
    return false;
  }
  std::string entry;
  entry += static_cast<char>(zip.size());
  entry += zip;
  Append(entry, name.size(), 2);
  entry += name;
  Append(entry, Crc32(entry.data(), entry.size()), 4);
  b.pending += entry;
  b.counties.push_back(std::uint64_t{Hash(zip)} << 32 | (at + 1));
  return WritePending(b, false);
}

bool FinishSamTable(SamTableBuilder& b, std::uint8_t features, const std::string& edition) {
  if (!b.error.empty()) return false;
  const std::uint32_t callSlots = BlocksFor(b.calls.size());
  const std::uint32_t countySlots = BlocksFor(b.counties.size());
  const std::uint64_t callIndex = Position(b);
  // Each index written as it is made: at 1.5 million calls the call index
  // alone is 32 MB.
  if (!WritePending(b, true)) return false;
  // pending is empty after the full write above, so replacing it loses nothing.
  b.pending = IndexBytes(b.calls, callSlots);
  if (!WritePending(b, true)) return false;
  b.pending = IndexBytes(b.counties, countySlots);
  if (!WritePending(b, true)) return false;
  // With nothing pending this is the length of the file. OpenSamTable compares it with the real
  // length, so a table cut short or added to is refused.
  const std::uint64_t size = b.offset;
  std::string h(kSamTableHeaderSize, '\0');
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  Put(h, 8, kSamTableVersion, 4);
  Put(h, 12, callSlots, 4);
  Put(h, 16, b.calls.size(), 4);
  Put(h, 20, countySlots, 4);
  Put(h, 24, b.counties.size(), 4);
  h[28] = static_cast<char>(features);
  std::string ed = edition.substr(0, kEditionSize);
  // Pads a short edition with blanks, since the reader takes all eleven bytes.
  ed.resize(kEditionSize, ' ');
  h.replace(29, kEditionSize, ed);
  Put(h, 40, callIndex, 8);
  Put(h, 48, size, 8);
  b.headerCrc = Crc32(h.data(), 60);
  Put(h, 60, b.headerCrc, 4);
  // Written only after everything it describes, and at offset 0 whatever the descriptor's
  // position.
  if (::pwrite(b.fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) {
    b.error = std::string("cannot write the answer table: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace kestro
