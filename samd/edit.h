// The sysop's local corrections and additions. They are kept in their own
// table, which every import carries over, and applied to the licence rows.
#ifndef KESTRO_SAMD_EDIT_H_
#define KESTRO_SAMD_EDIT_H_

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "samd/licence_record.h"
#include "samd/writer.h"

namespace samd {

inline constexpr int kEditedMark = 1;
inline constexpr int kAddedMark = 3;

// The fields that a local edit sets; an absent field keeps its value.
struct LocalEdit {
  std::string call;
  int kind = kEditedMark;  // kAddedMark for a call added here
  std::optional<std::string> licenceClass;
  std::optional<std::string> lastName;
  std::optional<std::string> firstName;
  std::optional<std::string> middleInitial;
  std::optional<std::string> street;
  std::optional<std::string> city;
  std::optional<std::string> state;
  std::optional<std::string> zip;
  std::optional<Date> birth;
  std::optional<Date> expires;
  std::optional<Date> licensed;
  std::optional<std::string> previousCall;
};

// The field names that FIELD=VALUE takes, for usage texts.
extern const char kEditFieldNames[];

// A call sign argument: blanks at either end removed, upper-cased, and 1 to
// 6 letters and digits.
bool ParseCallArgument(const std::string& text, std::string* call, std::string* error);
// Sets the fields of FIELD=VALUE arguments. An empty VALUE clears a field.
bool ParseEditFields(const std::vector<std::string>& args, LocalEdit* edit, std::string* error);

bool ReadLocalEdits(sqlite3* handle, std::vector<LocalEdit>* edits, std::string* error);
// Merges the edit into the stored one for its call: the fields it gives
// win, and a call once added stays added.
bool StoreLocalEdit(sqlite3* handle, const LocalEdit& edit, std::string* error);
// Applies the edit's fields to the call's licence row; an added call gets a
// row of its own. `*applied` is false for an edit whose call has no row.
bool ApplyLocalEdit(sqlite3* handle, const LocalEdit& edit, bool* applied, std::string* error);

// `samd edit` (add false) and `samd add` (add true) on a database file.
// `*done` tells what was done, for the sysop.
bool EditDatabase(const std::string& path, LocalEdit edit, bool add, std::string* done,
                  std::string* error);

// EditDatabase on `writer`'s database through RunWriter, which then
// remakes the answer table for the one call changed.
bool EditThroughWriter(WriterOptions writer, const LocalEdit& edit, bool add, std::string* done,
                       std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_EDIT_H_
