#include "samd/licence_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <string>
#include <vector>

#include "samd/samd_testing.h"
#include "samd/uls.h"

namespace samd {
namespace {

using testing::Person;
using testing::TempDir;
using testing::UlsLicence;

volatile std::sig_atomic_t g_cancel = 0;

// verdict(call): false for QZ9BAD, and a stop asked for at QZ9STP.
void Verdict(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
  const auto* call = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string text = call == nullptr ? "" : call;
  if (text == "QZ9STP") g_cancel = 1;
  sqlite3_result_int(context, text == "QZ9BAD" ? 0 : 1);
}

// EN.dat is read on a thread of its own while the caller's thread stores
// its rows. A row that cannot be stored, near the start (the reader far
// ahead, waiting for room) or at the end, and a stop that the reading
// thread sees, each end the read with their reason, and no more rows.
TEST(LicenceFilesRead, AFailureOnEitherThreadEndsTheRead) {
  constexpr int kRows = 20000;
  struct Case {
    const char* what;
    const char* call;
    int at;
    const char* error;
    bool fewStored;  // the store failed before the reader could get far ahead
  };
  const Case cases[] = {
      {"a row not stored, early", "QZ9BAD", 5, "cannot store a licence: CHECK constraint failed",
       true},
      {"a row not stored, last", "QZ9BAD", kRows - 1,
       "cannot store a licence: CHECK constraint failed", false},
      {"stopped", "QZ9STP", 5, "interrupted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<UlsLicence> licences;
    for (int i = 0; i < kRows; ++i)
      licences.push_back(Person(std::to_string(1000 + i), i == c.at ? c.call : "QA1AAA"));
    testing::WriteUls(dir.path, licences);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("t.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_create_function(db, "verdict", 1, SQLITE_UTF8, nullptr, Verdict, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE t(usi INTEGER PRIMARY KEY, call TEXT CHECK(verdict(call)), "
                     "granted, class, last_name, first_name, middle, street, city, state, "
                     "zip, expires, previous); BEGIN",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    g_cancel = 0;
    UlsSource source;
    std::string error;
    ASSERT_TRUE(OpenUlsSource(dir.path, &source, &error)) << error;
    LicenceFilesOptions options;
    options.table = "t";
    options.cancel = &g_cancel;
    LicenceFilesRead read;
    EXPECT_FALSE(ReadLicenceFiles(db, source, options, &read, &error));
    EXPECT_EQ(error.compare(0, std::string(c.error).size(), c.error), 0) << error;
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_LT(sqlite3_column_int(count, 0), kRows);
    if (c.fewStored) {
      EXPECT_EQ(sqlite3_column_int(count, 0), c.at);
    }
    sqlite3_finalize(count);
    CloseUlsSource(&source);
    sqlite3_close(db);
  }
}

}  // namespace
}  // namespace samd
