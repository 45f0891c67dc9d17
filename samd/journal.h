// What SQLite keeps beside a database DB while it writes: the rollback
// journal DB-journal, or the write-ahead log DB-wal with its index DB-shm.
// A writer killed midway leaves a hot journal, which SQLite rolls back at
// the next read, but only on a connection that can write: samd does that
// under the writer lock (samd/writer_lock.h), and never removes a journal
// of a database that stays.
#ifndef KESTRO_SAMD_JOURNAL_H_
#define KESTRO_SAMD_JOURNAL_H_

#include <string>

namespace samd {

// Rolls back a hot journal of the database through SQLite, on a connection
// that can write. Only a holder of the writer lock may call it. True when
// none is left, also where there is no database or the file is not one;
// false with `*error` saying what is wrong and what repairs it.
bool RollBackHotJournal(const std::string& databasePath, std::string* error);

// For a reader that met a hot journal: takes the writer lock, without
// waiting, and rolls the journal back. While a writer holds the lock (every
// writer rolls it back first) it waits, up to `waitMs`, for the journal to
// be gone. True when it is; false with `*error` as RollBackHotJournal's.
bool RollBackForReader(const std::string& databasePath, int waitMs, std::string* error);

// Renames the closed database `newPath` over `databasePath`, under the
// writer lock. The log of the database replaced is first checkpointed into
// it where SQLite can, then goes with it: nothing SQLite kept beside the
// old file is left beside the new one, to be replayed onto it.
bool PlaceDatabase(const std::string& newPath, const std::string& databasePath, std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_JOURNAL_H_
