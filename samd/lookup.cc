#include "samd/lookup.h"

#include "common/state.h"
#include "platform/platform.h"
#include "sam/sam.h"
#include "samd/answer.h"
#include "samd/database.h"

namespace samd {

namespace {

// The database that the in-process API answers from, for one lookup.
Database* g_database = nullptr;
bool g_failed = false;
std::string g_error;
constexpr std::uint8_t kLookupId = 0x99;

void AnswerInProcess(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  std::uint16_t newAx = *ax;
  std::string newBuffer = *buffer;
  std::string error;
  if (g_database == nullptr ||
      !AnswerExchange(*g_database, kLookupId, &newAx, request, &newBuffer, &error)) {
    // Unanswered, as a failed exchange is.
    if (!g_failed) g_error = error;
    g_failed = true;
    return;
  }
  *ax = newAx;
  *buffer = newBuffer;
}

}  // namespace

bool LookupColumn(const std::string& databasePath, const std::string& call, std::string* column,
                  bool* found, std::string* newCall, std::string* error) {
  Database db;
  if (!OpenForLookups(databasePath, &db, error)) return false;
  g_database = &db;
  g_failed = false;
  g_error.clear();
  kestro::PlatformOps& ops = kestro::Platform();
  const auto saved = ops.samInterrupt;
  ops.samInterrupt = AnswerInProcess;

  kestro::ProgramState state;
  kestro::FillMonthTable(state);
  state.SamMultiplexId = kLookupId;
  state.SamPresent = true;
  kestro::SamReadFeatures(state);
  std::string text = call;
  kestro::SamDescription sam;
  kestro::SamDescribeCall(state, text, sam);

  ops.samInterrupt = saved;
  g_database = nullptr;
  newCall->clear();
  if (!g_failed && sam.SamColumnText.empty() && !FindNewCall(db, text, newCall, error)) {
    CloseDatabase(&db);
    return false;
  }
  CloseDatabase(&db);
  if (g_failed) {
    *error = g_error;
    return false;
  }
  *found = !sam.SamColumnText.empty();
  column->clear();
  const std::string& lines = sam.SamColumnText;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!(lines[i] == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n'))
      column->push_back(lines[i]);
  return true;
}

}  // namespace samd
