#include "samd/uls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "samd/ascii.h"

namespace samd {

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "TYPE|digits|": the beginning of a record of the file's type.
bool IsRecordStart(const std::string& line, const std::string& type) {
  if (line.size() < type.size() + 3 || line.compare(0, type.size(), type) != 0 ||
      line[type.size()] != '|')
    return false;
  std::size_t i = type.size() + 1;
  const std::size_t digits = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  return i > digits && i < line.size() && line[i] == '|';
}

// Reads the next physical line into file->line, at most kMaxUlsRecordBytes
// of it (file->lineOverlong tells that more was passed over); false at the
// end.
bool ReadLine(UlsFile* file, bool* got, std::string* error) {
  file->line.clear();
  file->lineOverlong = false;
  bool any = false;
  for (;;) {
    if (file->chunkPos == file->chunkEnd) {
      if (file->atEnd) break;
      ssize_t n;
      do {
        n = ::read(file->fd, file->chunk.data(), file->chunk.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        *error = "cannot read " + file->path + ": " + std::strerror(errno);
        return false;
      }
      file->chunkPos = 0;
      file->chunkEnd = static_cast<std::size_t>(n);
      file->consumed += static_cast<std::uint64_t>(n);
      if (n == 0) {
        file->atEnd = true;
        break;
      }
    }
    any = true;
    const char* start = file->chunk.data() + file->chunkPos;
    const std::size_t avail = file->chunkEnd - file->chunkPos;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    const std::size_t room = kMaxUlsRecordBytes - file->line.size();
    if (take > room) file->lineOverlong = true;
    file->line.append(start, take > room ? room : take);
    file->chunkPos += take;
    if (nl) {
      ++file->chunkPos;
      break;
    }
  }
  *got = any;
  if (any) ++file->lineNumber;
  while (!file->line.empty() && file->line.back() == '\r') file->line.pop_back();
  return true;
}

void StartPending(UlsFile* file) {
  file->pending.swap(file->line);
  file->havePending = true;
  file->pendingOverlong = file->lineOverlong;
  file->pendingLine = file->lineNumber;
  file->pendingContinued = false;
}

// Makes the pending record current and splits it; false when it is
// malformed (and then counted).
bool TakePending(UlsFile* file) {
  file->record.swap(file->pending);
  file->recordLine = file->pendingLine;
  file->havePending = false;
  if (file->pendingContinued) ++file->rejoined;
  if (file->pendingOverlong) {
    ++file->overlong;
    return false;
  }
  file->fields.clear();
  std::string_view rest(file->record);
  for (;;) {
    const std::size_t bar = rest.find('|');
    file->fields.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (file->fields.size() < file->minFields) {
    ++file->malformed;
    return false;
  }
  ++file->records;
  return true;
}

}  // namespace

std::string AtLine(const UlsFile& file, std::uint64_t line, const std::string& message) {
  return file.label + " line " + std::to_string(line) + ": " + message;
}

bool OpenUlsFile(const std::string& path, const std::string& label, const std::string& type,
                 std::size_t minFields, UlsFile* file, std::string* error) {
  *file = UlsFile();
  file->path = path;
  file->label = label;
  file->type = type;
  file->minFields = minFields;
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not an ordinary file";
    CloseUlsFile(file);
    return false;
  }
  file->size = static_cast<std::uint64_t>(st.st_size);
  file->chunk.resize(kChunkBytes);
  return true;
}

bool NextUlsRecord(UlsFile* file, bool* got, std::string* error) {
  for (;;) {
    bool gotLine = false;
    if (!ReadLine(file, &gotLine, error)) return false;
    if (!gotLine) {
      *got = file->havePending && TakePending(file);
      return true;
    }
    if (file->line.empty()) {
      ++file->emptyLines;
      continue;
    }
    if (IsRecordStart(file->line, file->type)) {
      const bool taken = file->havePending && TakePending(file);
      StartPending(file);
      if (taken) {
        *got = true;
        return true;
      }
      continue;
    }
    if (!file->havePending) {
      *error =
          AtLine(*file, file->lineNumber,
                 "not an " + file->type + " record (is this the ULS " + file->type + " file?)");
      return false;
    }
    file->pendingContinued = true;
    if (file->lineOverlong || file->pending.size() + 1 + file->line.size() > kMaxUlsRecordBytes) {
      file->pendingOverlong = true;
    } else if (!file->pendingOverlong) {
      file->pending.push_back(' ');
      file->pending += file->line;
    }
  }
}

void CloseUlsFile(UlsFile* file) {
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
}

namespace {

std::string_view Trimmed(std::string_view field) {
  while (!field.empty() && (field.front() == ' ' || field.front() == '\r')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\r')) field.remove_suffix(1);
  return field;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }

bool PassesChecks(const RowLayout& layout, const std::vector<std::string_view>& fields) {
  for (const ShapeCheck& check : layout.checks)
    if (check.field < fields.size() && !HasShape(fields[check.field], check.shape)) return false;
  return true;
}

// EN: the entity name holds both the first and the last name.
bool NamesInEntity(const std::vector<std::string_view>& fields) {
  if (fields.size() <= 10) return false;
  for (std::size_t i : {std::size_t{8}, std::size_t{10}}) {
    const std::string_view name = Trimmed(fields[i]);
    if (name.empty() || fields[7].find(name) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool HasShape(std::string_view field, FieldShape shape) {
  const std::string_view f = Trimmed(field);
  switch (shape) {
    case FieldShape::kState:
      return f.empty() || (f.size() == 2 && IsLetter(f[0]) && IsLetter(f[1]));
    case FieldShape::kZip:
      if (f.size() == 10 && f[5] == '-') return AllDigits(f.substr(0, 5)) && AllDigits(f.substr(6));
      return (f.empty() || f.size() == 5 || f.size() == 9) && AllDigits(f);
    case FieldShape::kLetter:
      return f.size() == 1 && IsLetter(f[0]);
    case FieldShape::kDate:
      return f.empty() ||
             (f.size() == 10 && f[2] == '/' && f[5] == '/' && AllDigits(f.substr(0, 2)) &&
              AllDigits(f.substr(3, 2)) && AllDigits(f.substr(6)));
  }
  return false;
}

RowState CheckRow(const RowLayout& layout, std::vector<std::string_view>* fields) {
  if (PassesChecks(layout, *fields)) return RowState::kGood;
  // The fields are views into one record, so a field and the next make
  // one view across the "|" between them.
  // A repaired row keeps every field that the row was checked on.
  std::size_t need = 0;
  for (const ShapeCheck& check : layout.checks)
    if (check.field < fields->size()) need = std::max(need, check.field + 1);
  std::vector<std::string_view> joined;
  std::vector<std::size_t> shaped, named;
  for (std::size_t p : layout.freeText) {
    if (p + 1 >= fields->size() || fields->size() - 1 < need) break;
    joined.assign(fields->begin(), fields->end());
    const char* begin = joined[p].data();
    joined[p] = std::string_view(
        begin, static_cast<std::size_t>(joined[p + 1].data() - begin) + joined[p + 1].size());
    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(p) + 1);
    if (!PassesChecks(layout, joined)) continue;
    shaped.push_back(p);
    if (layout.namesInEntity && NamesInEntity(joined)) named.push_back(p);
  }
  // Where several joins give the right shapes, the names may settle it.
  const std::vector<std::size_t>& found = shaped.size() == 1 ? shaped : named;
  if (found.size() != 1) return RowState::kShifted;
  const std::size_t at = found[0];
  std::vector<std::string_view>& f = *fields;
  f[at] = std::string_view(
      f[at].data(), static_cast<std::size_t>(f[at + 1].data() - f[at].data()) + f[at + 1].size());
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  return RowState::kRepaired;
}

std::string FieldText(std::string_view field) {
  std::string text = FoldToAscii(field);
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] == ' ') ++begin;
  while (end > begin && text[end - 1] == ' ') --end;
  return text.substr(begin, end - begin);
}

}  // namespace samd
