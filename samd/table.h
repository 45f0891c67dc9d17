// The answer table that samd makes from its database (its layout is in
// platform/sam_table.h): DB.table beside the database DB. Every writer
// rewrites it through RunWriter once its change is committed, and `samd
// serve` answers from it.
#ifndef KESTRO_SAMD_TABLE_H_
#define KESTRO_SAMD_TABLE_H_

#include <string>

#include "platform/sam_table.h"

namespace samd {

// DB.table.
std::string AnswerTablePath(const std::string& databasePath);

// Writes the table of the database whole under a temporary name beside it,
// syncs it and renames it into place (mode 0644: the data is public). A
// reader that has the old table open goes on reading the old file.
bool WriteAnswerTable(const std::string& databasePath, std::string* error);

// Opens the table of a database for answers. False with `*error` when it
// is missing, cannot be read or does not check out; `*checkedOut`, when
// given, is false when the file opened but its header did not check out
// (or could not be read).
bool OpenAnswerTable(const std::string& databasePath, kestro::SamTable* table, std::string* error,
                     bool* checkedOut = nullptr);

}  // namespace samd

#endif  // KESTRO_SAMD_TABLE_H_
