// The names of the files samd keeps beside a database DB, all made here:
//   DB.lock    the writer lock (samd/writer.h);
//   DB.table   the answer table (samd/table.h);
//   DB.fetch   the record of the last download (samd/status.h);
//   .DB.KIND-PID-XXXXXX  a writer's temporary file, KIND one of "import",
//              "table" or "fetch" ("stage" is no longer made, but its
//              leftovers are still removed), PID the writer's process.
#ifndef KESTRO_SAMD_FILENAME_H_
#define KESTRO_SAMD_FILENAME_H_

#include <string>

namespace samd {

// The directory that holds a database: "." for a bare file name.
std::string DatabaseDirectory(const std::string& databasePath);

// DB.lock.
std::string WriterLockPath(const std::string& databasePath);

// DB.table.
std::string AnswerTablePath(const std::string& databasePath);

// DB.fetch.
std::string FetchRecordPath(const std::string& databasePath);

// The template of a writer's temporary file, for mkostemp:
// DIR/.BASE.KIND-PID-XXXXXX.
std::string TemporaryFileTemplate(const std::string& databasePath, const char* kind);
// Creates an empty temporary file of that form and sets `path` to its name.
bool MakeTemporaryFile(const std::string& databasePath, const char* kind, std::string* path,
                       std::string* error);

// Removes the temporary files of writers whose process is gone (and those
// of the older form without a process id, which no writer holding the lock
// can own). Only a holder of the lock may call it. Returns how many it
// removed.
int RemoveLeftovers(const std::string& databasePath);

}  // namespace samd

#endif  // KESTRO_SAMD_FILENAME_H_
