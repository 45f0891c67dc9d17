#include "kestro/sam/sam_api.h"

#include <cerrno>

#include "samapi/answer.h"
#include "samapi/location.h"

namespace kestro {
namespace {

const SamApiOps kDefaultSamApi = {SamTableOrSocketInterrupt};
SamApiOps g_samApi = kDefaultSamApi;

// The run's way to the API: not chosen yet, the answer table, the socket,
// or none (a table that does not check out).
enum class RunWay { kUnchosen, kTable, kSocket, kAbsent };

RunWay g_way = RunWay::kUnchosen;
std::uint8_t g_tableId = 0;
// The table the run opened. Never destroyed: the end of the process closes
// its descriptor, without a system call of the run's own.
union RunTable {
  constexpr RunTable() : reader() {}
  ~RunTable() {}  // the reader is left alone
  samapi::TableReader reader;
};
RunTable g_runTable;
samapi::TableReader& g_ownTable = g_runTable.reader;
// The table the run answers from: its own or a caller's (SamRunOnTable).
samapi::TableReader* g_table = nullptr;
bool g_callersTable = false;

void ForgetTable() {
  g_ownTable.Close();
  g_table = nullptr;
  g_callersTable = false;
  g_way = RunWay::kUnchosen;
}

}  // namespace

SamApiOps& SamApi() { return g_samApi; }
const SamApiOps& DefaultSamApi() { return kDefaultSamApi; }
void RestoreSamApi() { g_samApi = kDefaultSamApi; }

void SamInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  g_samApi.exchange(ax, request, buffer);
}

void SamTableOrSocketInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  const auto id = static_cast<std::uint8_t>(*ax >> 8);
  if (g_callersTable) {
    samapi::AnswerFromTable(*g_table, id, ax, request, buffer);
    return;
  }
  if (g_way == RunWay::kUnchosen || id != g_tableId) {
    ForgetTable();
    g_tableId = id;
    const int rc = samapi::OpenTrustedTable(samapi::TablePath(id), &g_ownTable);
    g_way = rc == 0 ? RunWay::kTable : rc == EINVAL ? RunWay::kAbsent : RunWay::kSocket;
    if (g_way == RunWay::kTable) g_table = &g_ownTable;
  }
  if (g_way == RunWay::kSocket) {
    SamSocketInterrupt(ax, request, buffer);
  } else if (g_way == RunWay::kTable) {
    samapi::AnswerFromTable(*g_table, id, ax, request, buffer);
  }
}

SamRunOnTable::SamRunOnTable(samapi::TableReader& table) {
  ForgetTable();
  g_table = &table;
  g_callersTable = true;
}

SamRunOnTable::~SamRunOnTable() { ForgetTable(); }

void ResetSamTransport() {
  ForgetTable();
  ResetSamSocket();
}

}  // namespace kestro
