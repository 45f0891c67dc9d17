/*
 * Answers one mail request file by appending a reply message to FBB's import file. FbbServerMain
 * loads the settings, has ParseMailRequest split the file into sender, server, title and calls,
 * collects an answer for each call, and passes the text through ImportMessage to AppendToImport.
 * The request file is deleted only after the append has succeeded. A failure at an earlier step is
 * told to the sysop and returns kKeepRequest with the file still in place, so the request can be
 * run again.
 */
#include "kestro-fbb-server/fbb_server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapter/adapter.h"
#include "common/version.h"
#include "platform/platform.h"

namespace kestro::adapter {
namespace {

constexpr char kProgram[] = "kestro-fbb-server";
constexpr std::size_t kMaxRequestFileBytes = std::size_t{1} << 20;
constexpr int kLockWaitMs = 10000;
// FBB keeps the request message for this exit status.
constexpr int kKeepRequest = 10;

constexpr char kHelp[] =
    "Usage: kestro-fbb-server REQUESTFILE\n"
    "An FBB mail server: answers the call signs of a message, one a line,\n"
    "with a reply message in FBB's import file.\n"
    "Settings: $KESTRO_PG_CONF, else the build-time default.\n"
    "\n"
    "--help     print this help and exit\n"
    "--version  print the version and exit\n";

// Strips spaces, tabs and CRs at both ends, but not LF. Text of nothing else gives an empty string
// through the early return, as there is no first character to cut from.
std::string Trim(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

// Tests the prefix only, so "/EXTRA" matches too. ParseMailRequest adds a length check to find the
// real end mark, while ImportMessage wants the wider match.
bool StartsWithEx(const std::string& line) {
  return line.size() >= 3 && line[0] == '/' && (line[1] == 'E' || line[1] == 'e') &&
         (line[2] == 'X' || line[2] == 'x');
}

// FBB's import file as `fbbgetconf import` prints it.
bool ImportFromFbb(std::string* path, std::string* error) {
  std::string command = "/usr/sbin/fbbgetconf";
  const std::string dirs = EnvironmentText("PATH");
  // The first absolute PATH directory with an executable fbbgetconf wins, and the fixed path
  // stands when none has one. Empty and relative entries are passed over, so the current directory
  // cannot supply the command.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && dir[0] == '/' && ::access((dir + "/fbbgetconf").c_str(), X_OK) == 0) {
      command = dir + "/fbbgetconf";
      break;
    }
    at = end + 1;
  }
  std::string out;
  if (!RunCapture({command, "import"}, 4096, kKestroTimeoutMs, &out, error)) return false;
  // Only the first line of the output counts, and it must be an absolute path.
  out = Trim(out.substr(0, out.find('\n')));
  if (out.empty() || out[0] != '/') {
    *error = command + " import gave no absolute path";
    return false;
  }
  *path = out;
  return true;
}

}  // namespace

std::string CallOfLine(const std::string& line) {
  const Request request = ClassifyRequest({line});
  return request.kind == RequestKind::kCall ? request.text : std::string();
}

bool ParseMailRequest(const std::string& text, MailRequest* request, std::string* error) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // A line end closes a line and does not open another, so "a\r\nb\n" gives the two lines "a" and
  // "b". One CR before the LF is dropped.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  MailRequest parsed;
  const std::string first = lines.empty() ? std::string() : lines[0];
  const std::size_t mark = first.find('<');
  // The prefix must be all upper or all lower case. Once it has matched, the first '<' is at index
  // 3 or later, so mark - 3 below cannot wrap.
  if (first.size() < 3 || (first.compare(0, 3, "SP ") != 0 && first.compare(0, 3, "sp ") != 0) ||
      mark == std::string::npos) {
    *error = "the request file does not begin with \"SP NAME < SENDER\"";
    return false;
  }
  parsed.server = CutUserCall(Trim(first.substr(3, mark - 3)));
  std::string sender = Trim(first.substr(mark + 1));
  // Cuts the sender at the first space or '@': "Q1ABC @ Q1BBS" becomes "Q1ABC". With neither
  // present find_first_of gives npos, and min keeps the full length.
  sender.resize(std::min(sender.size(), sender.find_first_of(" @")));
  parsed.sender = CutUserCall(sender);
  if (parsed.sender.empty() || parsed.server.empty()) {
    *error = "no valid sender and server in \"" + first.substr(0, 80) + "\"";
    return false;
  }
  if (lines.size() > 1) {
    // Control characters and DEL are left out of the title, which goes back out as a line of the
    // reply. The cast keeps bytes from 0x80 up, which a signed char would make negative.
    for (const char c : lines[1]) {
      if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) parsed.title += c;
    }
  }
  // The body starts at the third line. "/ex" with trailing blanks ends it, but "/EXIT" does not,
  // as its trimmed length is 5.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (StartsWithEx(lines[i]) && Trim(lines[i]).size() == 3) break;
    // A call, or a search, counts as one line; any other line is text.
    const Request asked = ClassifyRequest({lines[i]});
    const bool counted = asked.kind == RequestKind::kCall || asked.kind == RequestKind::kSearch;
    // Requests beyond kMaxMailCalls are dropped without an error.
    if (counted && parsed.calls.size() < kMaxMailCalls) parsed.calls.push_back(asked.text);
  }
  *request = std::move(parsed);
  return true;
}

std::string ImportMessage(const MailRequest& request, const std::string& text) {
  std::string title = "Re: " + request.title;
  if (request.title.empty()) title = "Kestro White Pages";
  // The limit includes "Re: ", so at most 56 bytes of the asked title remain.
  if (title.size() > 60) title.resize(60);
  std::string message = "SP " + request.sender + " < " + request.server + "\n" + title + "\n";
  std::string line;
  auto flush = [&message, &line]() {
    // A leading space keeps an answer line that begins with /EX from being taken for the end mark
    // added last.
    if (StartsWithEx(line)) message += ' ';
    message += line + "\n";
    line.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The LF that follows will end the line, so CR LF counts once, while a lone CR ends a line by
    // itself: "a\r\nb\rc" gives three lines.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      flush();
    } else if (c != '\x1a') {
      line += c;
    }
  }
  // Text that does not end in a line end still has its last line waiting here.
  if (!line.empty()) flush();
  return message + "/EX\n";
}

bool AppendToImport(const std::string& path, const std::string& message, std::string* error) {
  // A replaced file is opened again up to ten times, eleven opens in all; other errors return at
  // once.
  for (int attempt = 0;; ++attempt) {
    int fd = -1;
    int err = OpenFile(path, FileMode::kAppend, &fd);
    if (err != 0) {
      *error = path + ": " + std::strerror(err);
      return false;
    }
    int waited = 0;
    // The lock is tried without blocking, every 10 ms, so that another holder delays this by about
    // kLockWaitMs at most. Only the sleeps are counted.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kLockWaitMs) {
        *error = path + ": cannot lock: " + std::strerror(errno);
        (void)CloseFile(fd);
        return false;
      }
      ::usleep(10000);
      waited += 10;
    }
    // FBB takes the file away when it has read it: a file no longer under
    // the name is opened afresh.
    struct stat held {};
    struct stat named {};
    if (Platform().fstat(fd, &held) != 0) {
      *error = path + ": " + std::strerror(errno);
      (void)CloseFile(fd);
      return false;
    }
    // The lock belongs to the open file, not to its name. Inode and device must both match, or the
    // message would go into a file that is no longer found under the path. This is checked after
    // locking, since the file may be swapped during the wait.
    if (Platform().lstat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      (void)CloseFile(fd);
      if (attempt < 10) continue;
      *error = path + ": replaced while it was being opened";
      return false;
    }
    // All or nothing: a write or flush that fails leaves the file as found.
    err = WriteBytes(fd, message);
    // Flushed before success is reported, because the caller then deletes the request file.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err != 0) {
      *error = path + ": " + std::strerror(err);
      // The size was taken under the lock, so cutting back to it removes what this call added and
      // keeps the messages of other writers that take the lock.
      if (::ftruncate(fd, held.st_size) != 0)
        *error += "; cannot cut it back to " + std::to_string(held.st_size) +
                  " bytes: " + std::strerror(errno);
      (void)CloseFile(fd);
      return false;
    }
    // The message is on disk; closing only drops the lock.
    (void)CloseFile(fd);
    return true;
  }
}

int FbbServerMain(int argc, char** argv) {
  PrepareProcess();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    (void)WriteAll(STDOUT_FILENO, kHelp);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    (void)WriteAll(STDOUT_FILENO, VersionText(kProgram));
    return 0;
  }
  if (argc != 2) {
    (void)WriteAll(STDERR_FILENO, kHelp);
    return 2;
  }
  // The request file stays, and FBB keeps the request message, until the
  // reply is in the import file.
  const std::string requestFile = argv[1];
  std::string error;
  AdapterSettings settings;
  if (!LoadSettings(SettingsPath(), &settings, &error)) {
    SysopLine(kProgram, error);
    return kKeepRequest;
  }
  std::string text;
  bool tooLarge = false;
  const int err = ReadWholeFile(requestFile, kMaxRequestFileBytes, &text, &tooLarge);
  if (err != 0 || tooLarge) {
    SysopLine(kProgram, requestFile + ": cannot read: " +
                            (tooLarge ? std::string("too large") : std::strerror(err)));
    return kKeepRequest;
  }
  MailRequest request;
  if (!ParseMailRequest(text, &request, &error)) {
    SysopLine(kProgram, requestFile + ": " + error);
    return kKeepRequest;
  }
  std::string import = settings.import;
  // A configured import path wins; fbbgetconf is run only when there is none.
  if (import.empty() && !ImportFromFbb(&import, &error)) {
    SysopLine(kProgram, error);
    return kKeepRequest;
  }

  std::string answer;
  // A message that asks no call gets this path's help, where there is one.
  const bool mailHelp =
      request.calls.empty() && !settings.help[static_cast<int>(UserPath::kMail)].empty();
  if (mailHelp) {
    answer = AnswerRequest(settings, kProgram, UserPath::kMail, request.sender,
                           {RequestKind::kHelp, "?", SearchQuery()});
  }
  // With calls, each is answered in turn. With none, the list is empty if the help was already
  // given; otherwise it holds one empty string, so a single answer is still made and the hint
  // below follows it.
  const std::vector<std::string> asked =
      request.calls.empty() && !mailHelp ? std::vector<std::string>{std::string()} : request.calls;
  for (const std::string& call : asked) {
    if (!answer.empty()) answer += "\r\n";
    // Only the text of each request was kept by ParseMailRequest, so its kind is worked out again
    // here.
    answer +=
        AnswerRequest(settings, kProgram, UserPath::kMail, request.sender, ClassifyRequest({call}));
  }
  if (request.calls.empty() && !mailHelp)
    answer += "\r\nPut one call sign on each line of the message.\r\n";
  if (!AppendToImport(import, ImportMessage(request, answer), &error)) {
    SysopLine(kProgram, error);
    return kKeepRequest;
  }
  // The reply is already in the import file, so a failed delete is only reported: kKeepRequest
  // would hold on to a message that has been answered. A file already gone is no error.
  const int removed = DeleteFile(requestFile);
  if (removed != 0 && removed != ENOENT)
    SysopLine(kProgram, requestFile + ": cannot remove: " + std::strerror(removed));
  return 0;
}

}  // namespace kestro::adapter
