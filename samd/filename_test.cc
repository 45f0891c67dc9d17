/*
 * Compares the built paths as plain strings, without creating a file. The leading directory is
 * varied because that is where the results differ: a long path, a bare name and the root.
 */
#include "samd/filename.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace samd {
namespace {

TEST(FileNames, FilesBesideADatabase) {
  struct Case {
    std::string db, directory, lock, table, fetch;
  };
  const Case cases[] = {
      {"/var/lib/samd/sam.db", "/var/lib/samd", "/var/lib/samd/sam.db.lock",
       "/var/lib/samd/sam.db.table", "/var/lib/samd/sam.db.fetch"},
      {"sam.db", ".", "sam.db.lock", "sam.db.table", "sam.db.fetch"},
      {"/sam.db", "/", "/sam.db.lock", "/sam.db.table", "/sam.db.fetch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DatabaseDirectory(c.db), c.directory) << c.db;
    EXPECT_EQ(WriterLockPath(c.db), c.lock) << c.db;
    EXPECT_EQ(AnswerTablePath(c.db), c.table) << c.db;
    EXPECT_EQ(FetchRecordPath(c.db), c.fetch) << c.db;
  }
}

TEST(FileNames, TemporaryFilesNameTheirProcess) {
  // The template holds the running process's id, so the expected text is put together at run time.
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(TemporaryFileTemplate("/var/lib/samd/sam.db", "import"),
            "/var/lib/samd/.sam.db.import-" + pid + "-XXXXXX");
  EXPECT_EQ(TemporaryFileTemplate("sam.db", "stage"), "./.sam.db.stage-" + pid + "-XXXXXX");
  // The root directory already ends in a slash and the template adds its own, hence two.
  EXPECT_EQ(TemporaryFileTemplate("/sam.db", "stage"), "//.sam.db.stage-" + pid + "-XXXXXX");
}

}  // namespace
}  // namespace samd
