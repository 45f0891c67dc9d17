// `samd lookup`: a call's record as the Kestro SAM column shows it, worked
// out by Kestro's own SAM client answered in process from the answer
// table of this database.
#ifndef KESTRO_SAMD_LOOKUP_H_
#define KESTRO_SAMD_LOOKUP_H_

#include <string>

namespace samd {

// Sets `column` to the SAM column text for the call (lines ended by LF),
// or `*found` false when the database does not hold it; `newCall` is then
// the call that replaced it, if any.
bool LookupColumn(const std::string& databasePath, const std::string& call, std::string* column,
                  bool* found, std::string* newCall, std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_LOOKUP_H_
