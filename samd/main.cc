#include <sqlite3.h>

#include "samd/cli.h"

int main(int argc, char** argv) {
  // samd reads no memory statistics of SQLite, which cost a lock on every
  // allocation.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return samd::SamdMain(argc, argv);
}
