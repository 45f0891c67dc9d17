/*
 * Answers one call by running Kestro's SAM client over an answer table. The table on disk serves
 * if it opens and its stamp matches the database; otherwise one holding just this call is made
 * from the database. Whether the client produced any text decides `found`.
 */
#include "samd/lookup.h"

#include "kestro/sam/sam_api.h"
#include "kestro/sam/sam_client.h"
#include "kestro/sam/sam_record.h"
#include "kestro/state.h"
#include "samapi/table.h"
#include "samd/filename.h"
#include "samd/log.h"
#include "samd/table.h"

namespace samd {

bool LookupColumn(const std::string& databasePath, const std::string& call, std::string* column,
                  bool* found, std::string* newCall, std::string* error) {
  // The table in place, when it is that of the database; else the
  // database itself, through a table of this call alone.
  samapi::TableReader table;
  std::string stamp, why;
  const bool opened = OpenAnswerTable(databasePath, &table, &why);
  // The order matters: the stamp is compared only with a table that opened, and `opened` later
  // picks the warning's wording.
  if (!opened || !ReadAnswerTableStamp(databasePath, &stamp) || !StampIsOf(stamp, table)) {
    table.Close();
    if (!AnswerTableOfCalls(databasePath, {call}, &table, error)) return false;
    Log(kLogWarning,
        "the answer table " + AnswerTablePath(databasePath) +
            (opened ? " is not that of the database" : " cannot be used (" + why + ")") +
            "; answering from the database (any samd writer, or samd serve, makes "
            "the table anew)");
  }

  kestro::ProgramState state;
  kestro::SamDescription sam;
  // A copy, since the client gets a pointer to it; FindCall below uses what it leaves there.
  std::string text = call;
  {
    // Kestro's own SAM client, answered in process from the table.
    const kestro::SamRunOnTable answers(table);
    kestro::FillMonthTable(state);
    state.SamMultiplexId = 0x99;
    state.SamPresent = true;
    kestro::SamReadFeatures(state);
    kestro::SamDescribeCall(state, &text, &sam);
  }

  newCall->clear();
  samapi::TableCall entry;
  bool known = false;
  if (!table.Broken() && sam.SamColumnText.empty() && table.FindCall(text, &entry, &known) && known)
    *newCall = entry.newCall;
  // Tested before `found` is set, so that an empty column from a damaged table never passes for an
  // absent call.
  if (table.Broken()) {
    *error = "cannot read " + AnswerTablePath(databasePath) + ": it is damaged";
    return false;
  }
  *found = !sam.SamColumnText.empty();
  column->clear();
  const std::string& lines = sam.SamColumnText;
  // Drops a CR only right before an LF: "A\r\nB\r" becomes "A\nB\r".
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!(lines[i] == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n'))
      column->push_back(lines[i]);
  return true;
}

}  // namespace samd
