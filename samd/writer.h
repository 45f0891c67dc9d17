// The one way into a samd database for writing. Every writer (import,
// update, edit, add, fetch) runs its work through RunWriter, which holds the
// database's writer lock meanwhile: an flock on DB.lock beside the database
// DB. So no writer commits into a file that another is about to replace,
// and no two imports race to rename theirs into place.
#ifndef KESTRO_SAMD_WRITER_H_
#define KESTRO_SAMD_WRITER_H_

#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace samd {

struct WriterOptions {
  std::string databasePath;
  std::string writer;  // what runs, for the others: "import", "edit"...
  // While another writer holds the lock: wait for it (telling `noticeFd`
  // once, unless it is -1), or fail at once with "busy: an import is
  // running" (naming what holds it).
  bool wait = false;
  int noticeFd = -1;
  // When it becomes non-zero a wait ends, as a failure ("interrupted").
  const volatile std::sig_atomic_t* cancel = nullptr;
  // Where set, becomes true when the run failed because another writer
  // held the lock and `wait` was off.
  bool* busy = nullptr;
  // Rewrite the answer table after a successful write. Only tests of the
  // lock alone, on files that are no database, turn it off.
  bool answerTable = true;
  // Where set, `write` fills it with the calls whose licences it changed,
  // and the table is made from the old one with only those made anew
  // (UpdateAnswerTable). Null: the table is written whole.
  std::vector<std::string>* changedCalls = nullptr;
};

// Takes the lock and removes the leftovers of killed writers, makes the
// answer table anew where it is not that of the database (RepairAnswerTable:
// a writer was killed between its commit and its table), runs `write`,
// rewrites the answer table when it succeeded (WriteAnswerTable; not when
// `write` placed the current table itself, as an import does), and lets
// the lock go. The repair is made, and logged, whether `write` then
// succeeds or refuses its change. False with `*error` set when the lock cannot be had, or
// `write` or the table fails.
bool RunWriter(const WriterOptions& options, const std::function<bool(std::string* error)>& write,
               std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_WRITER_H_
