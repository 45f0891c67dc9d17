// The answer table that samd makes from its database (its layout is in
// samapi/table_format.md): DB.table beside the database DB. Every writer
// rewrites it through RunWriter once its change is committed, and `samd
// serve` answers from it.
#ifndef KESTRO_SAMD_TABLE_H_
#define KESTRO_SAMD_TABLE_H_

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "samapi/table.h"

namespace samd {

// Writes the table of the database whole under a temporary name beside it,
// syncs it and renames it into place (mode 0644: the data is public), and
// records the stamp of its call entries in the database. A reader that has
// the old table open goes on reading the old file.
bool WriteAnswerTable(const std::string& databasePath, std::string* error);

// A table written and synced under a temporary name, not yet in place.
struct BuiltTable {
  std::string path;   // empty once placed or discarded
  std::string stamp;  // recorded in the database when it is placed
};

// WriteAnswerTable in two steps, for a writer that makes the table of a
// database still to be renamed into place: the table of the database at
// `sourcePath`, written under a temporary name beside `databasePath`; then,
// once `databasePath` is that database, renamed into place with its stamp
// recorded (or removed on failure). A table that is made but not placed is
// discarded. `features`, where given, runs first in the table's own read
// transaction and gives the feature byte the table bears, in place of the
// one stored in the database (for a writer that stores it later).
using TableFeaturesFn =
    std::function<bool(sqlite3* handle, std::uint8_t* features, std::string* error)>;
bool MakeAnswerTable(const std::string& sourcePath, const std::string& databasePath,
                     BuiltTable* made, std::string* error, const TableFeaturesFn& features = {});
bool PlaceAnswerTable(const std::string& databasePath, BuiltTable* made, std::string* error);
void DiscardAnswerTable(BuiltTable* made);

// The stamp of the table in place, as its writer recorded it in the
// database, read before a writer changes the database: the writer's
// transaction drops it (ForgetAnswerTableStamp). False, with `*stamp`
// empty, when there is none.
bool ReadAnswerTableStamp(const std::string& databasePath, std::string* stamp);

// The table after a change to the licences of the calls `changed` alone:
// the same file as WriteAnswerTable makes, but made from the old table's
// entries (read in order and checked), with those calls, and the calls that
// were or are now their previous calls, made anew from the database. Where
// the old table is missing, of another version, does not check out or does
// not bear `stamp` (ReadAnswerTableStamp), the table is written whole;
// `*merged`, when given, tells which it was.
bool UpdateAnswerTable(const std::string& databasePath, const std::string& stamp,
                       const std::vector<std::string>& changed, std::string* error,
                       bool* merged = nullptr);

// True when the table in place is provably that of the database's state:
// the database holds the stamp that its writer recorded after renaming it
// into place, and the table bears it. Every change drops the stamp in its
// own transaction, so a table left behind by a writer killed between its
// commit and its rename never passes.
bool AnswerTableIsCurrent(const std::string& databasePath);
// The same check on a table already open and the stamp read from its
// database (ReadMeta of kAnswerTableStampKey).
bool StampIsOf(const std::string& stamp, const samapi::TableReader& table);

// For a holder of the writer lock: writes the table whole unless it is
// current (or there is no samd database to make it from); `*rebuilt` tells
// whether it was written. False with `*error` when that failed.
bool RepairAnswerTable(const std::string& databasePath, bool* rebuilt, std::string* error);

// A table in memory of the calls `calls` alone, with the calls they name
// (previous and new calls) and every county, made from the database as the
// whole table would be: answers from the database itself, for a reader
// whose table is not current.
bool AnswerTableOfCalls(const std::string& databasePath, const std::vector<std::string>& calls,
                        samapi::TableReader* table, std::string* error);

// Opens the table of a database for answers. False with `*error` when it
// is missing, cannot be read or does not check out; `*checkedOut`, when
// given, is false when the file opened but its header did not check out
// (or could not be read).
bool OpenAnswerTable(const std::string& databasePath, samapi::TableReader* table,
                     std::string* error, bool* checkedOut = nullptr);

}  // namespace samd

#endif  // KESTRO_SAMD_TABLE_H_
