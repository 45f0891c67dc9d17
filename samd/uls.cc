/*
 * Turns a zip or folder of pipe-delimited licence files into records, and repairs rows that a
 * stray bar has shifted. A caller opens a source, then one of its files, and calls NextUlsRecord
 * until it reports no more. Bytes come from a descriptor or from ZipInflater's thread, ReadLine
 * cuts them into lines, and lines gather in `pending` until the next record's start, or the end,
 * shows the record to be whole. TakePending then splits it into views that last only until a later
 * record replaces it. Close a file before its source, since its thread may still be reading the
 * archive.
 */
#include "samd/uls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "platform/platform.h"
#include "samd/ascii.h"

namespace samd {

// Inflates one zip member on a thread of its own, up to kAhead chunks
// before the reader, so that inflating and parsing overlap.
struct ZipInflater {
  static constexpr std::size_t kAhead = 4;
  zip_file_t* member = nullptr;
  std::mutex mutex;
  // Serves both directions: the reader waits on it for a chunk, the thread for room. That is why
  // each change of state wakes all waiters.
  std::condition_variable changed;
  std::deque<std::vector<char>> ready;
  bool done = false;
  bool stop = false;
  // Written before `done` is set and not after, so ReadLine can use it without the lock once Next
  // has returned false.
  std::string failure;
  std::thread thread;

  void Run(std::size_t chunkBytes) {
    for (;;) {
      std::vector<char> chunk(chunkBytes);
      // Inflating happens outside the lock; holding it here would make the reader wait for work
      // that is meant to overlap with its own.
      const zip_int64_t n = zip_fread(member, chunk.data(), chunk.size());
      std::unique_lock<std::mutex> lock(mutex);
      if (n <= 0) {
        if (n < 0) failure = zip_file_strerror(member);
        done = true;
        changed.notify_all();
        return;
      }
      chunk.resize(static_cast<std::size_t>(n));
      // The chunk in hand waits here while four are queued, so with chunks of 1 MiB about 5 MiB
      // can be held ahead of the reader. Testing `stop` as well lets the destructor wake a thread
      // whose reader has gone away.
      changed.wait(lock, [&] { return stop || ready.size() < kAhead; });
      if (stop) return;
      ready.push_back(std::move(chunk));
      changed.notify_all();
    }
  }

  // The next chunk into `chunk`; false with `failure` set on a failure,
  // and an empty chunk at the end.
  bool Next(std::vector<char>* chunk) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return done || !ready.empty(); });
    // Queued chunks go out before `done` or a failure is looked at, so the bytes inflated ahead of
    // an error still reach the parser.
    if (!ready.empty()) {
      // The swap hands over the buffer without copying; the reader's old buffer is freed by the
      // pop.
      chunk->swap(ready.front());
      ready.pop_front();
      changed.notify_all();
      return true;
    }
    chunk->clear();
    return failure.empty();
  }

  ~ZipInflater() {
    {
      // The order matters: `stop` is set under the lock so that a waiting thread cannot miss it,
      // the thread is joined, and only then is the member closed, because Run may be inside
      // zip_fread until the join returns.
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
    if (member != nullptr) zip_fclose(member);
  }
};

namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "TYPE|digits|": the beginning of a record of the file's type.
bool IsRecordStart(const std::string& line, const std::string& type) {
  // The shortest start is the type, a bar, one digit and a bar, hence the 3. The length test also
  // comes first so that line[type.size()] exists.
  if (line.size() < type.size() + 3 || line.compare(0, type.size(), type) != 0 ||
      line[type.size()] != '|')
    return false;
  std::size_t i = type.size() + 1;
  const std::size_t digits = i;
  while (i < line.size() && IsDigit(line[i])) ++i;
  // At least one digit is required, and the bar must follow the digits directly: "EN|4410|"
  // passes, while "EN|x|" and "EN|12" do not.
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
    // The chunk is refilled only when used up, so a line may be put together from several chunks.
    if (file->chunkPos == file->chunkEnd) {
      if (file->atEnd) break;
      ssize_t n;
      if (file->inflater != nullptr) {
        if (!file->inflater->Next(&file->chunk)) {
          *error = "cannot read " + file->path + ": " + file->inflater->failure;
          return false;
        }
        // Next marks the end with an empty chunk, which gives n the same zero that read() returns
        // at the end of a file.
        n = static_cast<ssize_t>(file->chunk.size());
      } else {
        do {
          n = ::read(file->fd, file->chunk.data(), file->chunk.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
          *error = "cannot read " + file->path + ": " + std::strerror(errno);
          return false;
        }
      }
      file->chunkPos = 0;
      file->chunkEnd = static_cast<std::size_t>(n);
      file->consumed += static_cast<std::uint64_t>(n);
      if (n == 0) {
        file->atEnd = true;
        break;
      }
    }
    // Set as soon as there is a byte to look at, a lone line feed included. An empty line
    // therefore counts as a line, while the position after the last line feed does not.
    any = true;
    const char* start = file->chunk.data() + file->chunkPos;
    const std::size_t avail = file->chunkEnd - file->chunkPos;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    // Cannot wrap below zero, since the line is never let grow past the bound. Of a line of 70000
    // bytes the first 65536 are kept; the rest is still stepped over, so that the next call begins
    // at the next line.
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

// Swapping reuses the strings' buffers. TakePending must have moved any earlier pending record out
// first, or it would be lost here.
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
  // Counted before the length and field checks, so a record that is then skipped is included too.
  if (file->pendingContinued) ++file->rejoined;
  if (file->pendingOverlong) {
    ++file->overlong;
    // A record begins with its type, "|", digits and "|".
    const std::size_t bar = file->record.find('|');
    std::size_t i = bar == std::string::npos ? file->record.size() : bar + 1;
    std::int64_t usi = 0;
    const std::size_t first = i;
    // The bound keeps the multiplication far from overflowing. An identifier that reaches 2^50
    // with digits left over stops the loop on a digit, fails the test for a bar below, and is not
    // listed.
    while (i < file->record.size() && file->record[i] >= '0' && file->record[i] <= '9' &&
           usi < (std::int64_t{1} << 50))
      usi = usi * 10 + (file->record[i++] - '0');
    if (i > first && i < file->record.size() && file->record[i] == '|')
      file->overlongIds.push_back(usi);
    return false;
  }
  file->fields.clear();
  std::string_view rest(file->record);
  for (;;) {
    const std::size_t bar = rest.find('|');
    // A row with n bars gives n + 1 fields: "EN|4|" gives "EN", "4" and an empty third. With no
    // bar left, substr takes the whole rest.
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

namespace {

// DIR/NAME, or the one entry of DIR whose name matches NAME without regard
// to the case of a-z; empty when there is none.
std::string FindInFolder(const std::string& dir, const std::string& name) {
  struct stat st;
  const std::string exact = dir + "/" + name;
  // The exact name is tried first, which settles the choice when names differing only in case lie
  // side by side, and saves reading the folder.
  if (::stat(exact.c_str(), &st) == 0) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::string();
  const std::string wanted = kestro::UpperCased(name);
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (kestro::UpperCased(e->d_name) == wanted) {
      found = dir + "/" + e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// The index of the entry, negative when there is none. ZIP_FL_NODIR compares only the last part of
// an entry's path, so a member inside a folder of the archive is found too; FindInFolder does not
// look into subfolders.
zip_int64_t FindInZip(const UlsSource& source, const std::string& name) {
  return zip_name_locate(source.zip, name.c_str(), ZIP_FL_NOCASE | ZIP_FL_NODIR);
}

std::string ZipError(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text is copied before zip_error_fini, which may free the string that libzip returned.
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

constexpr std::size_t kMaxCountsBytes = 65536;

// The counts member's text; false when it cannot be read.
bool ReadCountsText(const UlsSource& source, std::string* text, std::string* error) {
  UlsFile file;
  // The type and the field count go unused here, because the text is read with ReadLine and not
  // split into records.
  if (!OpenUlsFile(source, "counts", "", 0, &file, error)) return false;
  text->clear();
  bool ok = true;
  for (;;) {
    bool got = false;
    if (!ReadLine(&file, &got, error)) {
      ok = false;
      break;
    }
    if (!got) break;
    *text += file.line + "\n";
    // Stops a huge member from being gathered whole. The text may end up to one line past the
    // bound, and what was read is still parsed.
    if (text->size() > kMaxCountsBytes) break;
  }
  CloseUlsFile(&file);
  return ok;
}

}  // namespace

bool ParseCounts(const std::string& text, UlsCounts* counts) {
  *counts = UlsCounts();
  // The kind is set before the date is looked for, so it stands even when the function returns
  // false.
  if (text.find("licdayzipdata") != std::string::npos) {
    counts->kind = UlsKind::kDaily;
  } else if (text.find("licweekzipdata") != std::string::npos) {
    counts->kind = UlsKind::kWeekly;
  }
  static const char kLabel[] = "File Creation Date:";
  const std::size_t at = text.find(kLabel);
  if (at == std::string::npos) return false;
  std::size_t end = text.find('\n', at);
  if (end == std::string::npos) end = text.size();
  // "Wed Sep  2 08:00:10 EDT 2026": the month, the day and the year are
  // the words that matter.
  std::vector<std::string> words;
  std::string word;
  // Runs one step past the end, where a blank is supplied, so that the last word is stored as
  // well. A run of blanks, as before a one-digit day, makes no empty words.
  for (std::size_t i = at + sizeof kLabel - 1; i <= end; ++i) {
    const char c = i < end ? text[i] : ' ';
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  static const char* const kMonths[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (words.size() < 4) return false;
  int month = 0;
  // The month's name may stand anywhere with two words after it, which keeps the day apart from
  // the year, the last word. In "Wed Sep 2 08:00:10 EDT 2026" it is word 1, the day is word 2 and
  // the year word 5, giving "9/2/2026" for ParseDate.
  for (std::size_t i = 0; i + 2 < words.size() && month == 0; ++i) {
    for (int m = 0; m < 12; ++m) {
      if (kestro::UpperCased(words[i]) == kMonths[m]) {
        month = m + 1;
        const std::string& day = words[i + 1];
        const std::string& year = words.back();
        if (day.empty() || day.size() > 2 || year.size() != 4) return false;
        std::string digits = day + year;
        for (char c : digits)
          if (!IsDigit(c)) return false;
        Date date = 0;
        const std::string mmddyyyy = std::to_string(month) + "/" + day + "/" + year;
        if (!ParseDate(mmddyyyy, &date)) return false;
        counts->created = date;
        return true;
      }
    }
  }
  return false;
}

bool OpenUlsSource(const std::string& path, UlsSource* source, std::string* error) {
  // Closes whatever the struct held, so it can be used again, but it must have been initialized: a
  // stray zip pointer would be discarded here.
  CloseUlsSource(source);
  source->path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    int code = 0;
    source->zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (source->zip == nullptr) {
      // Only for these two codes does errno hold the system's reason; the others are explained by
      // libzip's own text.
      if (code == ZIP_ER_OPEN || code == ZIP_ER_READ) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
      } else {
        *error = path + " is neither a folder nor a whole zip file (" + ZipError(code) + ")";
      }
      return false;
    }
  }
  // A source without counts is accepted, with haveCounts false. So is one whose counts hold no
  // date, but counts that cannot be read make the opening fail.
  if (!HasUlsMember(*source, "counts")) return true;
  std::string text;
  if (!ReadCountsText(*source, &text, error)) {
    CloseUlsSource(source);
    return false;
  }
  source->haveCounts = ParseCounts(text, &source->counts);
  return true;
}

void CloseUlsSource(UlsSource* source) {
  // Discarding closes the archive without writing anything back. With no zip open, only the fields
  // are reset, so a second call does nothing more.
  if (source->zip != nullptr) zip_discard(source->zip);
  *source = UlsSource();
}

bool HasUlsMember(const UlsSource& source, const std::string& name) {
  if (source.zip != nullptr) return FindInZip(source, name) >= 0;
  return !FindInFolder(source.path, name).empty();
}

bool VerifyUlsSource(const UlsSource& source, std::string* error) {
  // A folder's files carry no checksum to compare with, so there is nothing to do for them.
  if (source.zip == nullptr) return true;
  std::vector<char> buf(1 << 20);
  const zip_int64_t n = zip_get_num_entries(source.zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_file_t* f = zip_fopen_index(source.zip, static_cast<zip_uint64_t>(i), 0);
    const char* name = zip_get_name(source.zip, static_cast<zip_uint64_t>(i), 0);
    const std::string what = source.path + ": " + (name ? name : "a member");
    if (f == nullptr) {
      *error = what + ": " + zip_strerror(source.zip);
      return false;
    }
    zip_int64_t got;
    // The data is thrown away; libzip compares the CRC when the reading reaches the member's end,
    // so each one must be read until zero or an error comes back.
    while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
    }
    if (got < 0) *error = what + ": " + zip_file_strerror(f);
    zip_fclose(f);
    if (got < 0) return false;
  }
  return true;
}

bool OpenUlsFile(const UlsSource& source, const std::string& name, const std::string& type,
                 std::size_t minFields, UlsFile* file, std::string* error) {
  *file = UlsFile();
  file->label = name;
  file->type = type;
  file->minFields = minFields;
  if (source.zip != nullptr) {
    const zip_int64_t index = FindInZip(source, name);
    file->path = source.path + ": " + name;
    if (index < 0) {
      *error = source.path + " holds no " + name;
      return false;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // The inflated size is optional in libzip's answer; where it is not known, `size` stays 0.
    if (zip_stat_index(source.zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_SIZE))
      file->size = st.size;
    zip_file_t* member = zip_fopen_index(source.zip, static_cast<zip_uint64_t>(index), 0);
    if (member == nullptr) {
      *error = "cannot read " + file->path + ": " + zip_strerror(source.zip);
      return false;
    }
    file->inflater = std::make_shared<ZipInflater>();
    file->inflater->member = member;
    // The thread gets a plain pointer on purpose. A shared_ptr in the lambda would keep the
    // inflater alive from its own thread, and the destructor that stops and joins that thread
    // would not run.
    ZipInflater* inflater = file->inflater.get();
    inflater->thread = std::thread([inflater] { inflater->Run(kChunkBytes); });
    return true;
  }
  const std::string path = FindInFolder(source.path, name);
  if (path.empty()) {
    *error = kestro::IsDirectory(source.path) ? source.path + " holds no " + name
                                              : "cannot read the folder " + source.path;
    return false;
  }
  return OpenUlsPath(path, name, type, minFields, file, error);
}

bool OpenUlsPath(const std::string& path, const std::string& label, const std::string& type,
                 std::size_t minFields, UlsFile* file, std::string* error) {
  *file = UlsFile();
  file->label = label;
  file->type = type;
  file->minFields = minFields;
  file->path = path;
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file->fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Only a regular file has the st_size that `size` is taken from. The descriptor is already open
  // at this point and has to be closed on the way out.
  if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not an ordinary file";
    CloseUlsFile(file);
    return false;
  }
  file->size = static_cast<std::uint64_t>(st.st_size);
  file->chunk.resize(kChunkBytes);
  return true;
}

// Works one record behind the lines it reads, as a record's end shows only at the next start or at
// the end of the file. For "EN|1|a", "b", "EN|2|c" the first call reads all three lines, returns
// "EN|1|a b" and leaves the third pending; the second call meets the end and returns that one.
bool NextUlsRecord(UlsFile* file, bool* got, std::string* error) {
  for (;;) {
    bool gotLine = false;
    if (!ReadLine(file, &gotLine, error)) return false;
    if (!gotLine) {
      *got = file->havePending && TakePending(file);
      return true;
    }
    if (file->line.empty()) {
      // An empty line neither ends the pending record nor adds a blank to it.
      ++file->emptyLines;
      continue;
    }
    if (IsRecordStart(file->line, file->type)) {
      // The old record must be taken before the new one goes into `pending`. When the old one is
      // refused, the loop goes on, so the caller sees no gap.
      const bool taken = file->havePending && TakePending(file);
      StartPending(file);
      if (taken) {
        *got = true;
        return true;
      }
      continue;
    }
    // Can happen only before the first record, since from then on one is pending until the end of
    // the file.
    if (!file->havePending) {
      *error =
          AtLine(*file, file->lineNumber,
                 "not an " + file->type + " record (is this the ULS " + file->type + " file?)");
      return false;
    }
    file->pendingContinued = true;
    // The 1 is the joining blank. Once a record is marked overlong its later lines are dropped,
    // but the text gathered so far stays, because TakePending reads the identifier from it.
    if (file->lineOverlong || file->pending.size() + 1 + file->line.size() > kMaxUlsRecordBytes) {
      file->pendingOverlong = true;
    } else if (!file->pendingOverlong) {
      file->pending.push_back(' ');
      file->pending += file->line;
    }
  }
}

// The counters and the last record stay readable afterwards. Resetting the last reference to the
// inflater stops and joins its thread; the -1 makes a second call harmless.
void CloseUlsFile(UlsFile* file) {
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
  file->inflater.reset();
}

namespace {

std::string_view Trimmed(std::string_view field) {
  while (!field.empty() && (field.front() == ' ' || field.front() == '\r')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\r')) field.remove_suffix(1);
  return field;
}

// True for an empty view as well, so callers test the length themselves.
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
  // Field 10, the last name, must exist. An empty name agrees with nothing, as find would
  // otherwise report it in any text.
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
      // The form with a hyphen is ten long, "68501-1234". Ten characters without the hyphen at
      // index 5 fall through and fail the lengths below.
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
    // A join leaves one field fewer. If that dropped a checked field off the end, its check would
    // be passed over and the row could pass for the wrong reason. With checks on 7, 8 and 9,
    // `need` is 10, so a row of ten fields is not joined at all. Stopping outright relies on
    // freeText being in rising order.
    if (p + 1 >= fields->size() || fields->size() - 1 < need) break;
    joined.assign(fields->begin(), fields->end());
    const char* begin = joined[p].data();
    // For "LIN|COLN" the second view begins 4 bytes after the first and is 4 long, so the joined
    // view has 8 bytes, the bar among them.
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
  // Widened before the erase, which moves the next field's view away.
  f[at] = std::string_view(
      f[at].data(), static_cast<std::size_t>(f[at + 1].data() - f[at].data()) + f[at + 1].size());
  f.erase(f.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  return RowState::kRepaired;
}

std::string FieldText(std::string_view field) {
  // Folding makes no blank or control byte of a byte above 7Fh, so the
  // blanks to remove are the field's own bytes at either end.
  const auto blank = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  };
  while (!field.empty() && blank(field.front())) field.remove_prefix(1);
  while (!field.empty() && blank(field.back())) field.remove_suffix(1);
  bool ascii = true;
  for (const char c : field) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string text = ascii ? std::string(field) : FoldToAscii(field);
  // Controls inside the text become blanks one for one; runs of blanks are not shortened.
  for (char& c : text)
    if (blank(c)) c = ' ';
  return text;
}

}  // namespace samd
