// Naming, reading and taking apart White Pages files. The files belong to
// the host BBS: they are opened read-only, never created, written or locked.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "kestro/whitepages/find_record.h"
#include "platform/platform.h"

namespace kestro {
namespace {

// The group digit for the second-to-last character of a call; false for a
// character in no group.
bool WpGroupDigit(unsigned char c, char* digit) {
  if (c >= '0' && c <= '9')
    *digit = '0';
  else if (c >= 'A' && c <= 'B')
    *digit = '1';
  else if (c >= 'C' && c <= 'E')
    *digit = '2';
  else if (c >= 'F' && c <= 'H')
    *digit = '3';
  else if (c >= 'I' && c <= 'K')
    *digit = '4';
  else if (c >= 'L' && c <= 'N')
    *digit = '5';
  else if (c >= 'O' && c <= 'Q')
    *digit = '6';
  else if (c >= 'R' && c <= 'T')
    *digit = '7';
  else if (c >= 'U' && c <= 'W')
    *digit = '8';
  else if (c >= 0x58 && c <= 0x7A)
    *digit = '9';
  else
    return false;
  return true;
}

// A last character that would lead out of the WpPath directory or that a
// file name cannot hold.
bool RefusedLetter(char c) {
  return c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '\0';
}

// The directory in which `name` lies, as a path to list.
std::string DirectoryToList(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

}  // namespace

bool WpFileName(const Settings& settings, const std::string& call, std::string* fileName) {
  std::string trimmed = call;
  TrimTrailingBlanks(&trimmed);
  if (trimmed.empty()) return false;
  const char pick = trimmed.size() == 1 ? trimmed[0] : trimmed[trimmed.size() - 2];
  char digit = 0;
  if (!WpGroupDigit(static_cast<unsigned char>(pick), &digit)) return false;
  if (settings.WpFileMode == "S") digit = '0';
  const char last = call.back();
  if (RefusedLetter(last)) return false;
  std::string name = settings.WpPath;
  name += digit;
  if (last != kBlank) name += last;
  name += ".WP";
  // A NUL carried in from the settings would cut the name short.
  if (name.find('\0') != std::string::npos) return false;
  *fileName = std::move(name);
  return true;
}

void BeginRecordCut(const std::string& call, WpRecordCut* cut) {
  *cut = WpRecordCut();
  cut->needle = "C~" + call;
}

namespace {

// The first place of `needle` (not empty) in `text`, or npos. Every record
// of a file begins "C~": a candidate at the needle's first byte is checked
// at its last byte before the whole.
std::size_t FindNeedle(std::string_view text, std::string_view needle) {
  const std::size_t n = needle.size();
  if (text.size() < n) return std::string_view::npos;
  const char* const begin = text.data();
  const char* const lastStart = begin + (text.size() - n);
  for (const char* p = begin; p <= lastStart; ++p) {
    p = static_cast<const char*>(
        std::memchr(p, needle[0], static_cast<std::size_t>(lastStart - p) + 1));
    if (p == nullptr) break;
    if (p[n - 1] == needle[n - 1] && std::memcmp(p, needle.data(), n) == 0)
      return static_cast<std::size_t>(p - begin);
  }
  return std::string_view::npos;
}

// Takes the record's bytes from `from`, the match or a later piece, up to
// its line feed.
void TakeRecordBytes(WpRecordCut* cut, std::string_view from) {
  const std::size_t lineFeed = from.find('\n');
  cut->record.append(from.substr(0, lineFeed));
  cut->complete = lineFeed != std::string_view::npos;
}

}  // namespace

void AddToRecordCut(WpRecordCut* cut, std::string_view piece) {
  cut->length += piece.size();
  if (cut->complete) return;
  if (cut->matched) {
    TakeRecordBytes(cut, piece);
    return;
  }
  const std::string_view needle = cut->needle;
  // A match that begins in the tail ends in the piece's first bytes.
  if (!cut->tail.empty()) {
    const std::size_t lead = std::min(piece.size(), needle.size() - 1);
    const std::string joined = cut->tail + std::string(piece.substr(0, lead));
    const std::size_t match = FindNeedle(joined, needle);
    if (match != std::string::npos) {
      cut->matched = true;
      TakeRecordBytes(cut, std::string_view(joined).substr(match));
      if (!cut->complete) TakeRecordBytes(cut, piece.substr(lead));
      return;
    }
  }
  const std::size_t match = FindNeedle(piece, needle);
  if (match != std::string_view::npos) {
    cut->matched = true;
    TakeRecordBytes(cut, piece.substr(match));
    return;
  }
  const std::size_t keep = needle.size() - 1;
  if (piece.size() >= keep) {
    cut->tail.assign(piece.substr(piece.size() - keep));
  } else {
    cut->tail.append(piece);
    cut->tail.erase(0, cut->tail.size() > keep ? cut->tail.size() - keep : 0);
  }
}

WpLookupOutcome FinishRecordCut(const WpRecordCut& cut, std::string* recordText) {
  if (cut.length < kMinWpFileSize || !cut.matched) return WpLookupOutcome::kNotFound;
  if (!cut.complete) return WpLookupOutcome::kNoAnswer;
  *recordText = cut.record;
  *recordText += kBlank;
  return WpLookupOutcome::kFound;
}

WpLookupOutcome CutRecordText(const std::string& fileText, const std::string& call,
                              std::string* recordText) {
  WpRecordCut cut;
  BeginRecordCut(call, &cut);
  AddToRecordCut(&cut, fileText);
  return FinishRecordCut(cut, recordText);
}

std::string TakeTaggedField(const std::string& recordText, const std::string& tag) {
  const std::size_t at = recordText.find(tag);
  if (at == std::string::npos) return std::string();
  const std::size_t start = at + tag.size();
  if (tag == "L~") return recordText.substr(start);
  const std::size_t blank = recordText.find(kBlank, start);
  if (blank == std::string::npos) return recordText.substr(start);
  return recordText.substr(start, blank - start);
}

void TrimTrailingControls(std::string* text) {
  std::size_t n = text->size();
  while (n > 0 && static_cast<unsigned char>((*text)[n - 1]) <= 0x20) --n;
  text->resize(n);
}

void TakeWpFields(const std::string& recordText, WpRecord* record) {
  record->call = TakeTaggedField(recordText, "C~");
  record->homeBbs = TakeTaggedField(recordText, "Q~");
  record->updated = TakeTaggedField(recordText, "O~");
  TrimTrailingControls(&record->updated);
  record->expires = TakeTaggedField(recordText, "E~");
  TrimTrailingControls(&record->expires);
  record->name = TakeTaggedField(recordText, "N~");
  TrimTrailingControls(&record->name);
  record->zipcode = TakeTaggedField(recordText, "Z~");
  TrimTrailingControls(&record->zipcode);
  record->location = TakeTaggedField(recordText, "L~");
  TrimTrailingControls(&record->location);
}

WpLookupOutcome FindWpRecord(const Settings& settings, const std::string& call, WpRecord* record) {
  try {
    std::string fileName;
    if (!WpFileName(settings, call, &fileName)) return WpLookupOutcome::kNoAnswer;
    // Only an ordinary file is read: a directory, device or pipe is a file
    // that cannot be read, and opening a pipe could wait for ever.
    struct stat st {};
    const std::string name = ResolveName(fileName, &st);
    if (st.st_mode != 0 && !S_ISREG(st.st_mode)) return WpLookupOutcome::kNoAnswer;

    WpRecordCut cut;
    BeginRecordCut(call, &cut);
    bool tooLarge = false;
    const int err = ReadFilePieces(
        name, kMaxWpFileSize, [&cut](std::string_view piece) { AddToRecordCut(&cut, piece); },
        &tooLarge);
    if (err == ENOENT) {
      // Missing from a directory that can be listed: no record. Where the
      // directory cannot be listed, a case variant may exist unseen.
      std::vector<std::string> entries;
      if (Platform().listDirectory(DirectoryToList(name).c_str(), &entries) != 0)
        return WpLookupOutcome::kNoAnswer;
      return WpLookupOutcome::kNotFound;
    }
    if (err != 0 || tooLarge) return WpLookupOutcome::kNoAnswer;

    std::string recordText;
    const WpLookupOutcome outcome = FinishRecordCut(cut, &recordText);
    if (outcome != WpLookupOutcome::kFound) return outcome;

    WpRecord taken;
    TakeWpFields(recordText, &taken);
    *record = std::move(taken);
    return WpLookupOutcome::kFound;
  } catch (...) {
    // Memory exhausted or any other failure: no answer, and nothing reaches
    // the program-wide handler.
    return WpLookupOutcome::kNoAnswer;
  }
}

}  // namespace kestro
