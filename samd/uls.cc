#include "samd/uls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace samd {

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "XX|", or "XX" alone: the beginning of a record of type XX.
bool IsRecordStart(const std::string& line) {
  return line.size() >= 2 && IsUpper(line[0]) && (IsUpper(line[1]) || IsDigit(line[1])) &&
         (line.size() == 2 || line[2] == '|');
}

// Reads the next physical line into file->line; false at the end.
bool ReadLine(UlsFile* file, bool* got, std::string* error) {
  file->line.clear();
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
    if (file->line.size() + take > kMaxUlsRecordBytes) {
      *error = AtLine(
          *file, file->lineNumber + 1,
          "a line longer than " + std::to_string(kMaxUlsRecordBytes) + " bytes (not a ULS file?)");
      return false;
    }
    file->line.append(start, take);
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

// Makes the pending record current and splits it; false when it is
// malformed (and then counted).
bool TakePending(UlsFile* file) {
  file->record.swap(file->pending);
  file->recordLine = file->pendingLine;
  file->havePending = false;
  if (file->pendingContinuations > 0) ++file->rejoined;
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
      if (file->havePending && TakePending(file)) {
        *got = true;
        return true;
      }
      *got = false;
      return true;
    }
    if (file->line.empty()) {
      ++file->emptyLines;
      continue;
    }
    if (IsRecordStart(file->line)) {
      if (file->line.compare(0, 2, file->type) != 0) {
        *error = AtLine(*file, file->lineNumber,
                        "a record of type " + file->line.substr(0, 2) + " in a file of " +
                            file->type + " records");
        return false;
      }
      const bool hadPending = file->havePending;
      std::string next;
      next.swap(file->line);
      if (hadPending && TakePending(file)) {
        file->pending.swap(next);
        file->havePending = true;
        file->pendingLine = file->lineNumber;
        file->pendingContinuations = 0;
        *got = true;
        return true;
      }
      file->pending.swap(next);
      file->havePending = true;
      file->pendingLine = file->lineNumber;
      file->pendingContinuations = 0;
      continue;
    }
    if (!file->havePending || file->pendingContinuations >= kMaxContinuationLines) {
      *error = AtLine(*file, file->lineNumber,
                      "not a " + file->type + " record (is this a ULS " + file->type + " file?)");
      return false;
    }
    if (file->pending.size() + 1 + file->line.size() > kMaxUlsRecordBytes) {
      *error = AtLine(*file, file->pendingLine, "a record that is too long");
      return false;
    }
    file->pending.push_back(' ');
    file->pending += file->line;
    ++file->pendingContinuations;
  }
}

void CloseUlsFile(UlsFile* file) {
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
}

std::string FieldText(std::string_view field) {
  std::string text(field);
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
