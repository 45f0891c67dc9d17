/*
 * Turns FIELD=VALUE arguments into a LocalEdit, records it in the local_edit table and applies it
 * to the licence table within one transaction. A field that was not given is an empty optional,
 * travels to SQL as NULL and leaves the column as it was, while a field given with no value is an
 * empty string or a zero date and clears the column. The call goes through ParseCallArgument and
 * has to be in the edit before ParseEditFields runs, because that compares the previous call with
 * it. EditDatabase then does the whole change, and EditThroughWriter runs the same work through
 * RunWriter and reports the changed call.
 */
#include "samd/edit.h"

#include <cstddef>

#include "common/text.h"
#include "samd/database.h"
#include "samd/search.h"

namespace samd {

// Shown in the error messages for missing or unknown fields, so it has to stay in step with the
// names that ParseOneField accepts.
const char kEditFieldNames[] =
    "class first middle last address city state zip birth expires licensed "
    "previous";

namespace {

// Columns in the order that the statements below bind them, from ?2 on.
const char kEditColumns[] =
    "class, last_name, first_name, middle, street, city, state, zip, birth, "
    "expires, licensed, previous";

// One row per call gathers successive edits: the bare column names mean the stored row, `excluded`
// the new one. An edit of the city followed by an edit of the zip leaves both in the row. MAX
// keeps the larger kind, so a later edit with a smaller kind does not lower it.
const char kStoreSql[] =
    "INSERT INTO local_edit(call, kind, class, last_name, first_name, middle, "
    "street, city, state, zip, birth, expires, licensed, previous) "
    "VALUES(?1, ?14, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
    "ON CONFLICT(call) DO UPDATE SET kind = MAX(kind, excluded.kind), "
    "class = COALESCE(excluded.class, class), "
    "last_name = COALESCE(excluded.last_name, last_name), "
    "first_name = COALESCE(excluded.first_name, first_name), "
    "middle = COALESCE(excluded.middle, middle), "
    "street = COALESCE(excluded.street, street), "
    "city = COALESCE(excluded.city, city), "
    "state = COALESCE(excluded.state, state), "
    "zip = COALESCE(excluded.zip, zip), "
    "birth = COALESCE(excluded.birth, birth), "
    "expires = COALESCE(excluded.expires, expires), "
    "licensed = COALESCE(excluded.licensed, licensed), "
    "previous = COALESCE(excluded.previous, previous)";

// SQLite evaluates every right-hand side against the row as it was before the update. The search
// keys therefore repeat COALESCE(?3, last_name) and the like; a plain last_name would build the
// key from the old name. Mark 3, which kInsertSql sets, survives later edits; other marks become
// 1.
const char kUpdateSql[] =
    "UPDATE licence SET class = COALESCE(?2, class), "
    "last_name = COALESCE(?3, last_name), "
    "first_name = COALESCE(?4, first_name), middle = COALESCE(?5, middle), "
    "street = COALESCE(?6, street), city = COALESCE(?7, city), "
    "state = COALESCE(?8, state), zip = COALESCE(?9, zip), "
    "birth = COALESCE(?10, birth), expires = COALESCE(?11, expires), "
    "licensed = COALESCE(?12, licensed), previous = COALESCE(?13, previous), "
    "edit_mark = CASE WHEN edit_mark = 3 THEN 3 ELSE 1 END, "
    "last_key = search_key(COALESCE(?3, last_name)), "
    "first_key = search_key(COALESCE(?4, first_name)), "
    "city_key = search_key(COALESCE(?7, city)), state_key = search_key(COALESCE(?8, state)), "
    "zip_key = search_key(COALESCE(?9, zip)) WHERE call = ?1";

// Fields not given become '' or 0 here, since there is no earlier row to keep values from. The
// five search_key values must follow the column order in SAMD_SEARCH_KEY_COLUMNS. SQLite has no
// built-in search_key, so the connection must have it registered before this statement or
// kUpdateSql is prepared.
const char kInsertSql[] =
    "INSERT INTO licence(call, class, last_name, first_name, middle, street, "
    "city, state, zip, birth, expires, licensed, previous, edit_mark, " SAMD_SEARCH_KEY_COLUMNS
    ") VALUES(?1, COALESCE(?2, ''), COALESCE(?3, ''), COALESCE(?4, ''), "
    "COALESCE(?5, ''), COALESCE(?6, ''), COALESCE(?7, ''), COALESCE(?8, ''), "
    "COALESCE(?9, ''), COALESCE(?10, 0), COALESCE(?11, 0), COALESCE(?12, 0), "
    "COALESCE(?13, ''), 3, search_key(COALESCE(?3, '')), search_key(COALESCE(?4, '')), "
    "search_key(COALESCE(?7, '')), search_key(COALESCE(?8, '')), search_key(COALESCE(?9, '')))";

// One text field that needs no check beyond plain text and length. The pointer to member lets a
// single loop in ParseOneField fill whichever field matches.
struct TextField {
  const char* name;
  std::optional<std::string> LocalEdit::*member;
  // Counted in bytes, so a character that takes two bytes in UTF-8 uses two of them.
  std::size_t max;
};

const TextField kTextFields[] = {
    {"first", &LocalEdit::firstName, kFirstNameMax},
    {"middle", &LocalEdit::middleInitial, 1},
    {"last", &LocalEdit::lastName, kLastNameMax},
    {"address", &LocalEdit::street, kStreetMax},
    {"city", &LocalEdit::city, kCityMax},
    {"state", &LocalEdit::state, kStateMax},
};

// NULL means "keep the column" to the COALESCE calls in the statements. An empty string is bound
// as text, not NULL, and so overwrites.
void BindText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the
    // statement.
    sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

// A date of 0 is bound as a number and clears the column; an absent date is bound as NULL and
// keeps it.
void BindDate(sqlite3_stmt* stmt, int index, const std::optional<Date>& value) {
  if (value) {
    sqlite3_bind_int(stmt, index, *value);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

// Binds ?1 (the call) and ?2 to ?13 (the fields).
void BindEdit(sqlite3_stmt* stmt, const LocalEdit& edit) {
  sqlite3_bind_text(stmt, 1, edit.call.data(), static_cast<int>(edit.call.size()),
                    SQLITE_TRANSIENT);
  BindText(stmt, 2, edit.licenceClass);
  BindText(stmt, 3, edit.lastName);
  BindText(stmt, 4, edit.firstName);
  BindText(stmt, 5, edit.middleInitial);
  BindText(stmt, 6, edit.street);
  BindText(stmt, 7, edit.city);
  BindText(stmt, 8, edit.state);
  BindText(stmt, 9, edit.zip);
  BindDate(stmt, 10, edit.birth);
  BindDate(stmt, 11, edit.expires);
  BindDate(stmt, 12, edit.licensed);
  BindText(stmt, 13, edit.previousCall);
}

// Runs one prepared statement to its end; `*changes` gets the rows changed.
bool Run(sqlite3* handle, const char* sql, const LocalEdit& edit, const char* what, int* changes,
         std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  // After a failed prepare `stmt` is null, so there is nothing to finalize on this path.
  if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(handle, what);
    return false;
  }
  BindEdit(stmt, edit);
  // kStoreSql has a ?14 for the kind; kUpdateSql and kInsertSql stop at ?13, where binding index
  // 14 would be out of range. The count is the largest parameter number, which lets all three
  // share this function.
  if (sqlite3_bind_parameter_count(stmt) >= 14) sqlite3_bind_int(stmt, 14, edit.kind);
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  if (!ok) *error = SqliteError(handle, what);
  sqlite3_finalize(stmt);
  // Meaningful when the step succeeded; after a failure SQLite still reports the count of an
  // earlier statement.
  if (changes) *changes = sqlite3_changes(handle);
  return ok;
}

// The licence row's edit mark, or -1 when the call has no row.
bool ReadEditMark(sqlite3* handle, const std::string& call, int* mark, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, "SELECT edit_mark FROM licence WHERE call = ?1", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    *error = SqliteError(handle, "cannot look the call up");
    return false;
  }
  sqlite3_bind_text(stmt, 1, call.data(), static_cast<int>(call.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(stmt);
  *mark = rc == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  // A call without a row is a normal result, told by a mark of -1; any other step result is an
  // error.
  const bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
  if (!ok) *error = SqliteError(handle, "cannot look the call up");
  sqlite3_finalize(stmt);
  return ok;
}

bool IsPlainText(const std::string& text) {
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and fail the test below 0x20;
    // as unsigned it passes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A Date holds the year times 10000 plus the rest, so dividing by 10000 gives the year back. An
// empty value yields 0, which clears the column. Both year limits are inclusive.
bool ParseDateValue(const std::string& field, const std::string& value, int minYear, int maxYear,
                    bool yearAlone, Date* date, std::string* error) {
  if (value.empty()) {
    *date = 0;
    return true;
  }
  const std::string range = std::to_string(minYear) + " to " + std::to_string(maxYear);
  // A year alone leaves month and day zero: "1950" becomes 19500000. A year outside the range
  // falls through to ParseDate.
  if (yearAlone && value.size() == 4 && kestro::ReadNumber(value) >= minYear &&
      kestro::ReadNumber(value) <= maxYear && kestro::ReadNumber(value) >= 1000) {
    *date = static_cast<Date>(kestro::ReadNumber(value)) * 10000;
    return true;
  }
  if (!ParseDate(value, date)) {
    *error = field + ": \"" + value + "\" is not a date MM/DD/YYYY" +
             (yearAlone ? " or a year YYYY" : "");
    return false;
  }
  // With the limits 1993 to 2092, a date in 1992 divides down to 1992 and is refused.
  if (*date / 10000 < minYear || *date / 10000 > maxYear) {
    *error = field + ": the record holds years " + range + " only";
    return false;
  }
  return true;
}

// A ZIP code of 5 or 9 digits (one hyphen allowed), kept as its digits, or
// a Canadian postal code, with or without its blank.
bool ParseZip(const std::string& value, std::string* zip, std::string* error) {
  std::string code;
  // Blanks are dropped for the postal code test alone; the digit loop below reads the original
  // value, so a blank inside a ZIP code is refused.
  for (char c : value)
    if (c != ' ') code.push_back(c);
  kestro::UpperCase(&code);
  if (IsPostalCode(code)) {
    *zip = code;
    return true;
  }
  std::string digits;
  int hyphens = 0;
  bool bad = false;
  for (char c : value) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '-') {
      ++hyphens;
    } else {
      bad = true;
    }
  }
  // No digits is accepted, so that an empty value clears the field. "12345-6789" has nine digits
  // and one hyphen and is kept as "123456789".
  if (bad || hyphens > 1 || (!digits.empty() && digits.size() != 5 && digits.size() != 9)) {
    *error = "zip: 5 or 9 digits, or a Canadian postal code";
    return false;
  }
  *zip = digits;
  return true;
}

// Expects the name in lower case, as ParseEditFields passes it. A field of the edit is set once
// its value has passed the checks, so a refused value leaves that field as it was.
bool ParseOneField(const std::string& name, const std::string& rawValue, LocalEdit* edit,
                   std::string* error) {
  std::string value = rawValue;
  kestro::TrimBlanks(&value);
  if (!IsPlainText(value)) {
    *error = name + ": control characters are not allowed";
    return false;
  }
  for (const TextField& field : kTextFields) {
    if (name != field.name) continue;
    if (value.size() > field.max) {
      *error = name + ": at most " + std::to_string(field.max) +
               (field.max == 1 ? " character" : " characters");
      return false;
    }
    // An empty value still makes the optional present, which is what turns "city=" into a request
    // to clear the city.
    edit->*field.member = value;
    return true;
  }
  if (name == "class") {
    kestro::UpperCase(&value);
    if (value.size() > 1 || (value.size() == 1 && (value[0] < 'A' || value[0] > 'Z'))) {
      *error = "class: one letter (T G A E N P, C club, M military, R RACES; B H D Canadian)";
      return false;
    }
    edit->licenceClass = value;
    return true;
  }
  if (name == "zip") {
    std::string zip;
    if (!ParseZip(value, &zip, error)) return false;
    edit->zip = zip;
    return true;
  }
  if (name == "previous") {
    kestro::UpperCase(&value);
    // The empty value skips the call sign check because it clears the previous call.
    if (!value.empty() && !IsCallSign(value)) {
      *error = "previous: \"" + value + "\" is not a call sign";
      return false;
    }
    edit->previousCall = value;
    return true;
  }
  Date date = 0;
  if (name == "birth") {
    // Birth is the one date that may be given as a year alone.
    if (!ParseDateValue(name, value, 1800, 2199, true, &date, error)) return false;
    edit->birth = date;
    return true;
  }
  if (name == "expires") {
    // The record's one-byte year reads as 1993 to 2092.
    if (!ParseDateValue(name, value, 1993, 2092, false, &date, error)) return false;
    edit->expires = date;
    return true;
  }
  if (name == "licensed") {
    // The column shows the first-licensed year as 19 and the byte.
    if (!ParseDateValue(name, value, 1900, 1999, false, &date, error)) return false;
    edit->licensed = date;
    return true;
  }
  *error = "unknown field \"" + name + "\" (fields: " + kEditFieldNames + ")";
  return false;
}

}  // namespace

// Gives the call in upper case and without outer blanks, the form that later comparisons and
// lookups use. On failure `*call` is untouched and the message quotes the text as typed.
bool ParseCallArgument(const std::string& text, std::string* call, std::string* error) {
  std::string value = text;
  kestro::TrimBlanks(&value);
  kestro::UpperCase(&value);
  if (!IsCallSign(value)) {
    *error = "\"" + text + "\" is not a call sign (1 to 6 letters and digits)";
    return false;
  }
  *call = value;
  return true;
}

// Stops at the first bad argument; fields taken from earlier arguments stay set in `*edit`, so a
// caller should discard it on failure.
bool ParseEditFields(const std::vector<std::string>& args, LocalEdit* edit, std::string* error) {
  if (args.empty()) {
    *error = "no FIELD=VALUE given (fields: " + std::string(kEditFieldNames) + ")";
    return false;
  }
  std::vector<std::string> seen;
  for (const std::string& arg : args) {
    // The split is at the first '=', so a value may itself contain one. A leading '=' leaves no
    // name and is refused.
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "\"" + arg + "\" is not FIELD=VALUE";
      return false;
    }
    std::string name = arg.substr(0, eq);
    kestro::LowerCase(&name);
    // Names are compared after lower-casing, so "City=A" and "city=B" count as the same field
    // given twice.
    for (const std::string& s : seen) {
      if (s == name) {
        *error = name + ": given twice";
        return false;
      }
    }
    seen.push_back(name);
    if (!ParseOneField(name, arg.substr(eq + 1), edit, error)) return false;
  }
  // This works as an exact comparison because ParseOneField upper-cases the previous call and
  // ParseCallArgument the call.
  if (edit->previousCall && *edit->previousCall == edit->call && !edit->call.empty()) {
    *error = "previous: a call cannot be its own previous call";
    return false;
  }
  return true;
}

// Appends to `*edits` in call order without clearing it first. On failure the rows read so far
// remain in the list.
bool ReadLocalEdits(sqlite3* handle, std::vector<LocalEdit>* edits, std::string* error) {
  const std::string sql =
      std::string("SELECT call, kind, ") + kEditColumns + " FROM local_edit ORDER BY call";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(handle, "cannot read the local edits");
    return false;
  }
  // Keeps NULL apart from an empty string, so that a field cleared by an edit is still cleared
  // when the edit is applied again.
  auto text = [&](int column) -> std::optional<std::string> {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    // The text is fetched before its length, since fetching may convert the value and the length
    // must be that of the converted form.
    const unsigned char* t = sqlite3_column_text(stmt, column);
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  };
  auto date = [&](int column) -> std::optional<Date> {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    return static_cast<Date>(sqlite3_column_int(stmt, column));
  };
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    LocalEdit edit;
    edit.call = text(0).value_or("");
    edit.kind = sqlite3_column_int(stmt, 1);
    // With call and kind in front, kEditColumns starts at column 2, so the column numbers here
    // match the parameter numbers in BindEdit.
    edit.licenceClass = text(2);
    edit.lastName = text(3);
    edit.firstName = text(4);
    edit.middleInitial = text(5);
    edit.street = text(6);
    edit.city = text(7);
    edit.state = text(8);
    edit.zip = text(9);
    edit.birth = date(10);
    edit.expires = date(11);
    edit.licensed = date(12);
    edit.previousCall = text(13);
    edits->push_back(std::move(edit));
  }
  // The loop also ends on an error, so the last result decides whether the list is complete.
  const bool ok = rc == SQLITE_DONE;
  if (!ok) *error = SqliteError(handle, "cannot read the local edits");
  sqlite3_finalize(stmt);
  return ok;
}

bool StoreLocalEdit(sqlite3* handle, const LocalEdit& edit, std::string* error) {
  return Run(handle, kStoreSql, edit, "cannot store the local edit", nullptr, error);
}

// Tries the update first and inserts when no row matched and the kind is kAddedMark. For another
// kind, a missing row is not an error: it returns true with `*applied` false. SQLite counts
// matched rows even when their values stay the same, so a zero count means the call has no row.
bool ApplyLocalEdit(sqlite3* handle, const LocalEdit& edit, bool* applied, std::string* error) {
  int changes = 0;
  if (!Run(handle, kUpdateSql, edit, "cannot apply the local edit", &changes, error)) return false;
  *applied = changes > 0;
  if (*applied || edit.kind != kAddedMark) return true;
  *applied = true;
  return Run(handle, kInsertSql, edit, "cannot add the call", nullptr, error);
}

// Takes the edit by value because the kind is set here from `add`, whatever the caller put there.
bool EditDatabase(const std::string& path, LocalEdit edit, bool add, std::string* done,
                  std::string* error) {
  Database db;
  if (!OpenForEdits(path, &db, error)) return false;
  sqlite3* h = db.handle;
  // BEGIN IMMEDIATE takes the write lock at once, so no other connection can add or remove the
  // call between reading its mark and the commit.
  bool ok = ExecSql(h, "BEGIN IMMEDIATE", error) && EnsureSearchIndexes(h, error);
  int mark = -1;
  ok = ok && ReadEditMark(h, edit.call, &mark, error);
  if (ok && add && mark >= 0) {
    *error = edit.call + " is already in the database (samd edit changes it)";
    ok = false;
  }
  if (ok && !add && mark < 0) {
    *error = edit.call + " is not in the database (samd add adds it)";
    ok = false;
  }
  edit.kind = add ? kAddedMark : kEditedMark;
  // The stored edit, merged, is what a later import applies.
  bool applied = false;
  std::uint8_t features = 0;
  // The first failure skips all later steps, COMMIT included, and leads to the rollback below.
  // Features are updated after the licence row has its new values, and the licence count is
  // refreshed for an add, since an edit does not change the number of rows.
  ok = ok && StoreLocalEdit(h, edit, error) && ApplyLocalEdit(h, edit, &applied, error) &&
       // Of the rows, only those of calls edited here can have changed.
       UpdateFeatures(h, &features, error, "SELECT call FROM local_edit") &&
       ForgetAnswerTableStamp(h, error) &&
       (!add || ExecSql(h,
                        "UPDATE meta SET value = (SELECT count(*) FROM licence) "
                        "WHERE key = 'licences'",
                        error)) &&
       ExecSql(h, "COMMIT", error);
  // The low byte of an extended code is the primary code, so variants such as SQLITE_BUSY_SNAPSHOT
  // (517, low byte 5) match too. This has to come before the ROLLBACK, which replaces the
  // connection's last error.
  if (!ok && (sqlite3_extended_errcode(h) & 0xFF) == SQLITE_BUSY)
    *error = path + " is busy (an import may be running); nothing was changed";
  if (!ok) {
    // The rollback's own error is dropped to keep the first message. It also fails harmlessly when
    // BEGIN did not succeed and no transaction is open.
    std::string ignored;
    ExecSql(h, "ROLLBACK", &ignored);
  } else {
    *done = edit.call + (add ? " added" : " edited");
  }
  CloseDatabase(&db);
  return ok;
}

// The writer options are a copy, so pointing changedCalls at the local list does not alter the
// caller's. RunWriter must be done with that list when it returns.
bool EditThroughWriter(WriterOptions writer, const LocalEdit& edit, bool add, std::string* done,
                       std::string* error) {
  std::vector<std::string> changed;
  writer.changedCalls = &changed;
  return RunWriter(
      writer,
      [&](std::string* why) {
        if (!EditDatabase(writer.databasePath, edit, add, done, why)) return false;
        // Reached after the commit, so a failed edit leaves the list empty.
        changed.push_back(edit.call);
        return true;
      },
      error);
}

}  // namespace samd
