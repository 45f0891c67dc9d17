#include <sys/stat.h>

#include <cstdlib>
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
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
    --end;
  return text.substr(begin, end - begin);
}

bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

}  // namespace

std::string SettingsPath() {
  const char* path = std::getenv("KESTRO_PG_CONF");
  if (path != nullptr && *path != '\0') return path;
  return kDefaultSettingsPath;
}

bool ParseSettings(const std::string& text, Settings* settings, std::string* error) {
  Settings parsed;
  bool seen[4] = {false, false, false, false};
  const char* const keys[4] = {"workdir", "kestro", "host", "import"};
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::string content = Trim(line);
    if (content.empty() || content[0] == '#') continue;
    const std::size_t equals = content.find('=');
    if (equals == std::string::npos) return Fail(error, where + "expected key = value");
    const std::string key = Trim(content.substr(0, equals));
    const std::string value = Trim(content.substr(equals + 1));
    int index = -1;
    for (int i = 0; i < 4; ++i) {
      if (key == keys[i]) index = i;
    }
    if (index < 0) return Fail(error, where + "unknown setting \"" + key + "\"");
    if (seen[index]) return Fail(error, where + key + " is set twice");
    seen[index] = true;
    if (value.find('\0') != std::string::npos) return Fail(error, where + "NUL byte in " + key);
    switch (index) {
      case 0:
      case 1:
      case 3:
        if (value.empty() || value[0] != '/')
          return Fail(error, where + key + " must be an absolute path");
        (index == 0 ? parsed.workdir : index == 1 ? parsed.kestro : parsed.import) = value;
        break;
      default:
        if (value == "fbb") {
          parsed.host = Host::kFbb;
        } else if (value == "linbpq") {
          parsed.host = Host::kLinBpq;
        } else {
          return Fail(error, where + "host must be fbb or linbpq");
        }
        break;
    }
  }
  if (!seen[0]) return Fail(error, "workdir is not set");
  *settings = parsed;
  return true;
}

bool LoadSettings(const std::string& path, Settings* settings, std::string* error) {
  std::string text;
  bool tooLarge = false;
  const int err = ReadWholeFile(path, kMaxSettingsBytes, &text, &tooLarge);
  if (err != 0) return Fail(error, path + ": cannot read: " + std::strerror(err));
  if (tooLarge) return Fail(error, path + ": too large");
  std::string why;
  if (!ParseSettings(text, settings, &why)) return Fail(error, path + ": " + why);
  struct stat st {};
  if (::stat(settings->workdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(error, path + ": workdir " + settings->workdir + " is not a directory");
  return true;
}

}  // namespace kestro::adapter
