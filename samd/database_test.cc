#include "samd/database.h"

#include <gtest/gtest.h>

#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::TempDir;

// A file held by a writer is one that cannot be read for now, not one of
// another kind; an import or `samd serve` must not take it for foreign.
TEST(OpenDatabase, TellsALockedDatabaseFromAForeignFile) {
  TempDir dir;
  const std::string path = testing::SampleDatabase(dir);
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::string error;
  ASSERT_TRUE(ExecSql(writer, "BEGIN EXCLUSIVE", &error)) << error;
  Database db;
  EXPECT_FALSE(OpenForLookups(path, &db, &error));
  EXPECT_EQ(error, "cannot read " + path + ": database is locked");
  ASSERT_TRUE(ExecSql(writer, "COMMIT", &error)) << error;
  EXPECT_TRUE(OpenForLookups(path, &db, &error)) << error;
  CloseDatabase(&db);
  sqlite3_close(writer);
}

TEST(OpenDatabase, ForeignFiles) {
  struct Case {
    const char* name;
    const char* sql;  // run on a new SQLite file; nullptr: the text is the file
    const char* text;
  };
  const Case cases[] = {
      {"text", nullptr, "zip,county\n00011,Imaginary\n"},
      {"empty", nullptr, ""},
      {"no-meta", "CREATE TABLE t(x)", nullptr},
      {"other-format",
       "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES('format', 'samd-0')",
       nullptr},
      {"no-format", "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)", nullptr},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File(c.name);
    if (c.sql == nullptr) {
      testing::WriteFile(path, c.text);
    } else {
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
      std::string error;
      EXPECT_TRUE(ExecSql(h, c.sql, &error)) << error;
      sqlite3_close(h);
    }
    Database db;
    std::string error;
    ErrorKind kind = ErrorKind::kOther;
    EXPECT_FALSE(OpenForLookups(path, &db, &error, &kind)) << c.name;
    EXPECT_EQ(error, path + " is not a samd database") << c.name;
    EXPECT_EQ(kind, ErrorKind::kNotSamdDatabase) << c.name;
    EXPECT_EQ(db.handle, nullptr) << c.name;
  }
}

// Each feature comes from its own column: a row with that column alone set
// turns on that bit alone, whether every row is looked at or only the
// changed ones.
TEST(UpdateFeatures, EachColumnTurnsOnItsOwnBit) {
  struct Case {
    const char* set;  // on one row of a database without features
    std::uint8_t feature;
  };
  const Case cases[] = {
      {"birth = 19610314", samapi::kBirthDateFeature},
      {"licensed = 19790602", samapi::kFirstLicensedFeature},
      {"expires = 20310704", samapi::kExpiryFeature},
      {"previous = 'QC3OLD'", samapi::kCallChangeFeature},
  };
  TempDir dir;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(testing::SampleDatabase(dir).c_str(), &h), SQLITE_OK);
  std::string error;
  ASSERT_TRUE(ExecSql(h,
                      "UPDATE licence SET birth = birth / 10000 * 10000, licensed = 0, "
                      "expires = 0, previous = ''",
                      &error))
      << error;
  std::uint8_t features = 0xFF;
  ASSERT_TRUE(UpdateFeatures(h, &features, &error)) << error;
  ASSERT_EQ(features, 0);
  for (const Case& c : cases) {
    for (const std::string changed : {"", "SELECT 'QA1AAA'"}) {
      ASSERT_TRUE(ExecSql(h, "SAVEPOINT one", &error)) << error;
      const std::string update =
          std::string("UPDATE licence SET ") + c.set + " WHERE call = 'QA1AAA'";
      ASSERT_TRUE(ExecSql(h, update.c_str(), &error)) << error;
      features = 0;
      EXPECT_TRUE(UpdateFeatures(h, &features, &error, changed)) << error;
      EXPECT_EQ(features, c.feature) << c.set << " (changed: " << changed << ")";
      ASSERT_TRUE(ExecSql(h, "ROLLBACK TO one; RELEASE one", &error)) << error;
    }
  }
  sqlite3_close(h);
}

}  // namespace
}  // namespace samd
