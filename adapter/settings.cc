/*
 * Reads the adapters' settings file into an AdapterSettings and reports the first problem as one
 * line of text. LoadSettings reads the file under a size limit, has ParseSettings check it line by
 * line, then makes sure the work directory exists. Each layer puts its own context in front of the
 * message, so a bad line reads as path, line number and reason.
 */
#include <cerrno>
#include <cstring>
#include <sstream>

#include "adapter/adapter.h"
#include "platform/platform.h"

namespace kestro::adapter {
namespace {

constexpr std::size_t kMaxSettingsBytes = std::size_t{64} * 1024;

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  // Carriage return is cut only at the end, so files with CRLF line ends parse like those with LF.
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
    --end;
  return text.substr(begin, end - begin);
}

// Sets the message and returns false, so that a check can report and leave in one statement.
bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

}  // namespace

std::string SettingsPath() {
  std::string path = EnvironmentText("KESTRO_PG_CONF");
  return path.empty() ? std::string(kDefaultSettingsPath) : path;
}

bool ParseSettings(const std::string& text, AdapterSettings* settings, std::string* error) {
  // Values are gathered here and copied out only after the last check, so a failed parse leaves
  // `*settings` as it was.
  AdapterSettings parsed;
  enum class Kind { kPath, kHost, kSamApi };
  struct Key {
    const char* name;
    Kind kind;
    std::string* value;
  };
  // The table drives lookup, the check by kind and the place a value is stored. Keep workdir
  // first, since the check after the loop tests seen[0]. The host entry has no string target
  // because its case sets parsed.host itself; an entry of another kind needs a valid pointer.
  const Key keys[] = {
      {"workdir", Kind::kPath, &parsed.workdir},
      {"kestro", Kind::kPath, &parsed.kestro},
      {"host", Kind::kHost, nullptr},
      {"import", Kind::kPath, &parsed.import},
      {"samapi", Kind::kSamApi, &parsed.samapi},
      {"samapi_dir", Kind::kPath, &parsed.samapiDir},
      {"help_fbb_pg", Kind::kPath, &parsed.help[static_cast<int>(UserPath::kFbbPg)]},
      {"help_linbpq_pg", Kind::kPath, &parsed.help[static_cast<int>(UserPath::kLinBpqPg)]},
      {"help_session", Kind::kPath, &parsed.help[static_cast<int>(UserPath::kSession)]},
      {"help_mail", Kind::kPath, &parsed.help[static_cast<int>(UserPath::kMail)]},
  };
  constexpr std::size_t kKeys = sizeof keys / sizeof keys[0];
  bool seen[kKeys] = {};
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::string content = Trim(line);
    if (content.empty() || content[0] == '#') continue;
    // Only the first equals sign splits the line, so "workdir = /a=b" gives the value "/a=b".
    const std::size_t equals = content.find('=');
    if (equals == std::string::npos) return Fail(error, where + "expected key = value");
    const std::string key = Trim(content.substr(0, equals));
    const std::string value = Trim(content.substr(equals + 1));
    // kKeys, one past the last valid index, stands for "not found".
    std::size_t index = kKeys;
    for (std::size_t i = 0; i < kKeys; ++i) {
      if (key == keys[i].name) index = i;
    }
    if (index == kKeys) return Fail(error, where + "unknown setting \"" + key + "\"");
    if (seen[index]) return Fail(error, where + key + " is set twice");
    seen[index] = true;
    for (const char c : value) {
      // The cast keeps bytes from 80h up, as in UTF-8 paths, from counting as negative and being
      // refused where char is signed. A tab inside a value is refused, while tabs around it were
      // already trimmed.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return Fail(error, where + "control byte in " + key);
    }
    switch (keys[index].kind) {
      case Kind::kPath:
        if (value.empty() || value[0] != '/')
          return Fail(error, where + key + " must be an absolute path");
        *keys[index].value = value;
        break;
      case Kind::kSamApi:
        // A multiplex id: decimal, or &H and hexadecimal digits.
        if (value.empty() || value.size() > 8 ||
            value.find_first_not_of("0123456789&HhABCDEFabcdef") != std::string::npos)
          return Fail(error, where + "samapi must be a number, decimal or &H hexadecimal");
        *keys[index].value = value;
        break;
      case Kind::kHost:
        if (value == "fbb") {
          parsed.host = Host::kFbb;
        } else if (value == "linbpq") {
          parsed.host = Host::kLinBpq;
        } else if (value == "auto") {
          parsed.host = Host::kAuto;
        } else {
          return Fail(error, where + "host must be auto, fbb or linbpq");
        }
        break;
    }
  }
  // workdir is the one required key; the others keep the defaults of AdapterSettings when absent.
  if (!seen[0]) return Fail(error, "workdir is not set");
  *settings = parsed;
  return true;
}

bool ReadRegularFile(const std::string& path, std::size_t limit, std::string* content,
                     std::string* error) {
  bool tooLarge = false;
  const int err = ReadOrdinaryFile(path, limit, content, &tooLarge);
  // These two codes get a message of their own; other errors are shown with the system's text.
  if (err == EINVAL || err == EISDIR) return Fail(error, path + ": not an ordinary file");
  if (err != 0) return Fail(error, path + ": cannot read: " + std::strerror(err));
  if (tooLarge) return Fail(error, path + ": too large");
  return true;
}

bool LoadSettings(const std::string& path, AdapterSettings* settings, std::string* error) {
  std::string text;
  if (!ReadRegularFile(path, kMaxSettingsBytes, &text, error)) return false;
  std::string why;
  if (!ParseSettings(text, settings, &why)) return Fail(error, path + ": " + why);
  // This runs after a successful parse, so `*settings` is already filled in even when false is
  // returned.
  if (!IsDirectory(settings->workdir))
    return Fail(error, path + ": workdir " + settings->workdir + " is not a directory");
  return true;
}

}  // namespace kestro::adapter
