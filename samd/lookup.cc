#include "samd/lookup.h"

#include "common/state.h"
#include "platform/platform.h"
#include "platform/sam_table.h"
#include "sam/sam.h"
#include "samd/filename.h"
#include "samd/log.h"
#include "samd/table.h"

namespace samd {

namespace {

// The table that the in-process API answers from, for one lookup.
kestro::SamTable* g_table = nullptr;
constexpr std::uint8_t kLookupId = 0x99;

void AnswerInProcess(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  // A table that cannot be read leaves the exchange unanswered, and marks
  // itself broken.
  if (g_table != nullptr) kestro::AnswerFromSamTable(*g_table, kLookupId, ax, request, buffer);
}

}  // namespace

bool LookupColumn(const std::string& databasePath, const std::string& call, std::string* column,
                  bool* found, std::string* newCall, std::string* error) {
  // The table in place, when it is that of the database; else the
  // database itself, through a table of this call alone.
  kestro::SamTable table;
  std::string stamp, why;
  const bool opened = OpenAnswerTable(databasePath, &table, &why);
  if (!opened || !ReadAnswerTableStamp(databasePath, &stamp) || !StampIsOf(stamp, table)) {
    kestro::CloseSamTable(&table);
    if (!AnswerTableOfCalls(databasePath, {call}, &table, error)) return false;
    Log(kLogWarning,
        "the answer table " + AnswerTablePath(databasePath) +
            (opened ? " is not that of the database" : " cannot be used (" + why + ")") +
            "; answering from the database (any samd writer, or samd serve, makes "
            "the table anew)");
  }
  g_table = &table;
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
  g_table = nullptr;
  newCall->clear();
  kestro::SamTableCall entry;
  bool known = false;
  if (!table.broken && sam.SamColumnText.empty() &&
      kestro::FindSamTableCall(table, text, &entry, &known) && known)
    *newCall = entry.newCall;
  const bool broken = table.broken;
  kestro::CloseSamTable(&table);
  if (broken) {
    *error = "cannot read " + AnswerTablePath(databasePath) + ": it is damaged";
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
