#include "samd/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "samapi/answer.h"
#include "samapi/frame.h"
#include "samapi/table.h"
#include "samd/clock.h"
#include "samd/database.h"
#include "samd/filename.h"
#include "samd/log.h"
#include "samd/ops.h"
#include "samd/search.h"
#include "samd/search_pool.h"
#include "samd/table.h"
#include "samd/writer.h"

namespace samd {

namespace {

constexpr int kMaxConnectionsCap = 8192;
// How often the main thread looks for a replaced answer table.
constexpr int kTableCheckMs = 200;
// How often time-outs are checked and the read snapshot renewed.
constexpr int kSweepIntervalMs = 100;
// Failures of one kind logged one by one; the periodic report counts the
// rest.
constexpr std::uint64_t kLoggedPerKind = 10;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Counts one event; logs it while few of its kind have been.
void CountAndLog(std::atomic<std::uint64_t>* count, int priority, const std::string& message) {
  if (count->fetch_add(1, std::memory_order_relaxed) < kLoggedPerKind) Log(priority, message);
}

bool FillAddress(const std::string& path, sockaddr_un* addr, std::string* error) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Connections open by peer user. Root may use every connection; other
// users together leave root its share, and one user may hold at most half
// of what is left beside it, so that a user who fills it shuts out nobody
// else.
struct PeerShares {
  std::mutex mutex;
  std::unordered_map<uid_t, int> open;
  int others = 0;  // open connections of users other than root
  int othersLimit = 0;
  int perUserLimit = 0;

  void SetLimits(int maxConnections) {
    othersLimit = std::max(1, maxConnections - std::max(1, maxConnections / 8));
    perUserLimit = std::max(1, othersLimit / 2);
  }
  // Empty when the user may open one more; else why not.
  std::string Admit(uid_t uid) {
    if (uid == 0) return std::string();
    std::lock_guard<std::mutex> lock(mutex);
    int& mine = open[uid];
    if (mine >= perUserLimit) {
      if (mine == 0) open.erase(uid);
      return "user " + std::to_string(uid) + " has " + std::to_string(perUserLimit) +
             " connections open: refused one";
    }
    if (others >= othersLimit) {
      if (mine == 0) open.erase(uid);
      return "the connections left are root's: refused one of user " + std::to_string(uid);
    }
    ++mine;
    ++others;
    return std::string();
  }
  void Release(uid_t uid) {
    if (uid == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = open.find(uid);
    if (it == open.end()) return;
    --others;
    if (--it->second == 0) open.erase(it);
  }
};

// A peer whose user cannot be learnt counts as this one.
constexpr uid_t kUnknownPeer = static_cast<uid_t>(-1);

// An open answer table, shared by the workers that answer from it; closed
// when the last of them lets it go.
struct OpenTable {
  samapi::TableReader table;
};

// What all workers share.
struct Shared {
  const ServerConfig* config = nullptr;
  int listenFd = -1;
  int wakeFd = -1;
  int maxConnections = 0;
  std::atomic<int> live{0};
  PeerShares peers;

  // The table that every worker answers from. A replacement is opened once,
  // here, and put in place with the next generation; each worker takes it up
  // before its next answer, so that once one answer came from the new table
  // no later answer comes from the old one.
  std::mutex tableMutex;
  std::shared_ptr<OpenTable> table;  // guarded by tableMutex
  bool reopenFailing = false;        // guarded by tableMutex
  std::atomic<std::uint64_t> generation{0};

  // Opens the table at the database's path afresh and puts it in place.
  // False when it cannot be opened yet; the table in place serves meanwhile.
  // Opened under the lock, so that a table opened earlier never replaces one
  // opened later.
  bool Reopen() {
    std::lock_guard<std::mutex> lock(tableMutex);
    auto fresh = std::make_shared<OpenTable>();
    std::string error;
    const bool opened = OpenAnswerTable(config->databasePath, &fresh->table, &error);
    if (!opened) {
      if (!reopenFailing) Log(kLogError, error + "; serving the table already open meanwhile");
      reopenFailing = true;
      return false;
    }
    if (reopenFailing) Log(kLogInfo, "opened the new answer table");
    reopenFailing = false;
    table = std::move(fresh);
    generation.fetch_add(1);
    return true;
  }

  // The calls of the database for pattern searches, read by the first
  // pattern search after the table generation changed.
  std::mutex callsMutex;
  std::shared_ptr<const CallList> calls;  // guarded by callsMutex
  std::uint64_t callsGeneration = 0;      // guarded by callsMutex

  std::shared_ptr<const CallList> CallsFor(Database& db, std::uint64_t gen) {
    std::lock_guard<std::mutex> lock(callsMutex);
    if (calls == nullptr || callsGeneration != gen) {
      auto fresh = std::make_shared<CallList>();
      std::string error;
      if (!ReadCallList(db, fresh.get(), &error)) {
        CountAndLog(&failures, kLogError, error + "; the pattern search goes unanswered");
        return nullptr;
      }
      calls = std::move(fresh);
      callsGeneration = gen;
    }
    return calls;
  }

  // A descriptor kept free, given up for a moment to refuse a connection
  // when the process has no descriptors left.
  std::mutex reserveMutex;
  int reserveFd = -1;

  // The threads that run the searches.
  SearchPool* pool = nullptr;

  std::atomic<std::uint64_t> exchanges{0};
  std::atomic<std::uint64_t> searchesStopped{0};  // running when their client went
  std::atomic<std::uint64_t> badFrames{0};
  std::atomic<std::uint64_t> truncated{0};
  std::atomic<std::uint64_t> timeouts{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> failures{0};        // of the database
  std::atomic<std::uint64_t> socketFailures{0};  // reads and writes
  std::atomic<std::uint64_t> acceptFailures{0};
};

struct Connection {
  int fd = -1;
  uid_t peer = kUnknownPeer;
  std::uint64_t id = 0;   // among the worker's connections
  std::size_t index = 0;  // in the worker's list
  std::int64_t startMs = 0;
  std::int64_t lastMs = 0;
  std::uint32_t watched = 0;  // the events asked of epoll
  bool writing = false;
  bool ready = false;  // in the worker's list of frames to answer next
  // The search of the frame being answered, running or queued; the
  // connection's next frames wait for its answer.
  std::shared_ptr<SearchJob> search;
  std::int64_t searchMs = 0;  // the time its searches ran
  std::size_t inSize = 0;
  std::size_t outPos = 0;
  std::string out;
  char in[samapi::kMaxFrameBytes];
};

// A search thread's database, opened at its first search and afresh once
// the table generation changed (an import replaces the file).
struct SearchDatabase {
  Database db;
  std::uint64_t generation = 0;
};

// Runs one search on a search thread. False when `stop` stopped it; a
// database that does not open leaves the search unanswered.
bool RunSearchJob(Shared* shared, SearchDatabase* search, SearchJob* job, int budgetMs,
                  const std::function<bool()>& stop, bool retried = false) {
  const std::uint64_t gen = shared->generation.load();
  std::string error;
  if (search->db.handle != nullptr && search->generation != gen) CloseDatabase(&search->db);
  if (search->db.handle == nullptr) {
    if (!OpenForLookups(shared->config->databasePath, &search->db, &error)) {
      CountAndLog(&shared->failures, kLogError, error + "; the search goes unanswered");
      job->answered = false;
      return true;
    }
    // A small page cache each (2 MB), so that the search threads together
    // keep the daemon's memory flat.
    std::string ignored;
    ExecSql(search->db.handle, "PRAGMA cache_size=-2048", &ignored);
    search->generation = gen;
  }
  Database& db = search->db;
  std::shared_ptr<const CallList> calls;
  const std::string& request = job->request;
  const std::size_t limit = request.empty() ? 0 : static_cast<unsigned char>(request[0]);
  const std::string line = request.empty() ? std::string() : request.substr(1);
  SearchLimits limits;
  limits.budgetMs = budgetMs;
  limits.stop = stop;
  bool stopped = false;
  job->answer = AnswerSearchRequest(
      db,
      [&]() {
        calls = shared->CallsFor(db, gen);
        return calls.get();
      },
      line, limit, &error, limits, &stopped);
  if (stopped) {
    if (job->cancelled.load())
      CountAndLog(&shared->searchesStopped, kLogInfo,
                  "stopped a search: nobody waits for its answer");
    return false;
  }
  if (!error.empty()) {
    // A writer killed midway left a journal that this read-only connection
    // cannot roll back; opening the database afresh does, under the writer
    // lock, and the search runs again there.
    const bool hot = sqlite3_extended_errcode(db.handle) == SQLITE_READONLY_ROLLBACK;
    CloseDatabase(&search->db);
    if (hot && !retried) return RunSearchJob(shared, search, job, budgetMs, stop, true);
    CountAndLog(&shared->failures, kLogError, "a search failed: " + error);
  }
  return true;
}

// What answering a frame left the connection doing.
enum class Step { kClosed, kAnswered, kWaiting };

struct Worker {
  Shared* shared = nullptr;
  std::size_t number = 0;  // among the workers
  // The shared table in use, and this worker's reader of it: the
  // descriptor is the shared one; the reader's state is this worker's own.
  std::shared_ptr<OpenTable> source;
  samapi::TableReader table;
  std::uint64_t generation = 0;
  int epollFd = -1;
  // Written by the search threads when they leave answers here.
  int answerFd = -1;
  std::mutex answersMutex;
  std::vector<std::shared_ptr<SearchJob>> answers;  // guarded by answersMutex
  std::vector<Connection*> connections;
  // Connections with frames received beyond the one just answered: each
  // gets one frame answered a turn of the loop, so that no connection
  // keeps the others, the sweeps and the time-outs waiting.
  std::vector<Connection*> ready;
  std::vector<Connection*> closed;  // freed at the end of the turn
  std::unordered_map<std::uint64_t, Connection*> searching;
  std::uint64_t lastId = 0;
  char listenTag = 0;
  char wakeTag = 0;
  char answerTag = 0;

  // Closes the connection; a search it waits for stops. The record is
  // freed at the end of the turn, so that the turn's other events about
  // it find it closed.
  void Close(Connection* c) {
    if (c->search != nullptr) {
      c->search->cancelled = true;
      searching.erase(c->id);
      c->search.reset();
    }
    if (c->ready) {
      ready.erase(std::find(ready.begin(), ready.end(), c));
      c->ready = false;
    }
    // Out of the epoll set first: a copy of the descriptor elsewhere (a
    // child's) would keep it there past the close, its events naming a
    // freed record.
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
    shared->peers.Release(c->peer);
    Connection* last = connections.back();
    connections[c->index] = last;
    last->index = c->index;
    connections.pop_back();
    closed.push_back(c);
    shared->live.fetch_sub(1);
  }

  void FreeClosed() {
    for (Connection* c : closed) delete c;
    closed.clear();
  }

  void Watch(Connection* c, std::uint32_t events) {
    if (c->watched == events) return;
    c->watched = events;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = c;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c->fd, &ev);
  }

  // Sends what is left of the answer. True when it went out whole; false
  // when the connection was closed or waits until it can send again.
  bool Flush(Connection* c) {
    while (c->outPos < c->out.size()) {
      const ssize_t n =
          Ops().send(c->fd, c->out.data() + c->outPos, c->out.size() - c->outPos, MSG_NOSIGNAL);
      if (n > 0) {
        c->outPos += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c->writing = true;
        Watch(c, EPOLLOUT);
        return false;
      }
      // The client gave up, or the socket failed: the answer is lost, and
      // the client counts the exchange as unanswered.
      CountAndLog(&shared->socketFailures, kLogWarning,
                  n < 0 ? Errno("cannot send an answer") : "cannot send an answer");
      Close(c);
      return false;
    }
    shared->exchanges.fetch_add(1, std::memory_order_relaxed);
    c->out.clear();
    c->outPos = 0;
    c->lastMs = c->startMs = NowMs();
    c->writing = false;
    return true;
  }

  // Hands a search over to the search threads; its answer comes back
  // through Deliver.
  void StartSearch(Connection* c, samapi::Exchange* ex) {
    auto job = std::make_shared<SearchJob>();
    job->worker = number;
    job->connection = c->id;
    job->ax = ex->ax;
    job->request = std::move(ex->request);
    job->priorMs = c->searchMs;
    c->search = job;
    searching[c->id] = c;
    shared->pool->Submit(std::move(job));
  }

  // On a search thread: leaves a finished search's answer for this
  // worker's loop.
  void Deliver(std::shared_ptr<SearchJob> job) {
    {
      std::lock_guard<std::mutex> lock(answersMutex);
      answers.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    while (::write(answerFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Sends the answers the search threads left, each to its connection
  // where it is still open, and goes on with its next frame.
  void TakeAnswers() {
    std::uint64_t count = 0;
    while (::read(answerFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::vector<std::shared_ptr<SearchJob>> done;
    {
      std::lock_guard<std::mutex> lock(answersMutex);
      done.swap(answers);
    }
    for (const std::shared_ptr<SearchJob>& job : done) {
      const auto it = searching.find(job->connection);
      if (it == searching.end() || it->second->search != job) continue;
      Connection* c = it->second;
      searching.erase(it);
      c->search.reset();
      c->searchMs += job->ranMs;
      if (!job->answered) {
        Close(c);
        continue;
      }
      c->out = samapi::EncodeSearchAnswerFrame(job->ax, job->answer);
      if (Flush(c)) ServeNext(c);
    }
  }

  bool AnswerLookup(Connection* c, samapi::Exchange* ex) {
    // A table that failed a read is opened afresh for the next exchange.
    if (table.Broken()) shared->Reopen();
    if (table.Broken() || generation != shared->generation.load()) TakeUpTable();
    if (!samapi::AnswerFromTable(table, shared->config->multiplexId, &ex->ax, ex->request,
                                 &ex->buffer)) {
      // Closed unanswered: a failed exchange to the client, never an answer
      // made up without the table.
      CountAndLog(&shared->failures, kLogError,
                  "cannot read " + AnswerTablePath(shared->config->databasePath) +
                      "; the exchange goes unanswered");
      Close(c);
      return false;
    }
    c->out = samapi::EncodeAnswerFrame(ex->ax, ex->buffer);
    Flush(c);
    return c->fd >= 0;
  }

  // Answers the first frame received, when it is whole: a lookup at once,
  // a search by handing it over.
  Step AnswerFirst(Connection* c) {
    samapi::Exchange ex;
    std::size_t used = 0;
    const samapi::FrameState state = c->inSize == 0
                                         ? samapi::FrameState::kIncomplete
                                         : samapi::ParseRequestFrame(c->in, c->inSize, &ex, &used);
    if (state == samapi::FrameState::kIncomplete) return Step::kWaiting;
    if (state == samapi::FrameState::kInvalid) {
      shared->badFrames.fetch_add(1, std::memory_order_relaxed);
      Close(c);
      return Step::kClosed;
    }
    c->inSize -= used;
    std::memmove(c->in, c->in + used, c->inSize);
    if ((ex.ax & 0xFF) == samapi::kSearchFunction && (ex.ax >> 8) == shared->config->multiplexId) {
      StartSearch(c, &ex);
      return Step::kAnswered;
    }
    return AnswerLookup(c, &ex) ? Step::kAnswered : Step::kClosed;
  }

  // Answers the next frame, then asks epoll for what the connection waits
  // for: nothing while its search runs or its frames wait their turn (a
  // hang-up is reported all the same), room to send, or more bytes.
  void ServeNext(Connection* c) {
    const Step step = AnswerFirst(c);
    if (step == Step::kClosed) return;
    if (c->search != nullptr) {
      Watch(c, 0);
    } else if (c->writing) {
      Watch(c, EPOLLOUT);
    } else if (step == Step::kAnswered && c->inSize > 0) {
      Watch(c, 0);
      c->ready = true;
      ready.push_back(c);
    } else {
      Watch(c, EPOLLIN | EPOLLRDHUP);
    }
  }

  void AnswerReady() {
    std::vector<Connection*> turn;
    turn.swap(ready);
    for (Connection* c : turn) {
      c->ready = false;
      ServeNext(c);
    }
  }

  // Takes the bytes that came and answers the first frame among them. A
  // connection serves frames one after another until the client closes it
  // or it idles too long.
  void Read(Connection* c) {
    ssize_t n;
    do {
      n = Ops().recv(c->fd, c->in + c->inSize, sizeof c->in - c->inSize, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      const std::int64_t now = NowMs();
      if (c->inSize == 0) c->startMs = now;
      c->inSize += static_cast<std::size_t>(n);
      c->lastMs = now;
      ServeNext(c);
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n == 0) {
      // A client that closes between frames is done; one that closes
      // within a frame cut it short.
      if (c->inSize > 0) shared->truncated.fetch_add(1, std::memory_order_relaxed);
    } else {
      CountAndLog(&shared->socketFailures, kLogWarning, Errno("cannot read a request"));
    }
    Close(c);
  }

  void OnEvent(Connection* c, std::uint32_t events) {
    if (c->fd < 0 || c->ready) return;
    if (c->search != nullptr) {
      // The client is gone (only a hang-up is watched for meanwhile): its
      // search stops.
      if (events & (EPOLLHUP | EPOLLERR)) Close(c);
      return;
    }
    // A connection that waited to send goes on with its next frame.
    if (c->writing) {
      if (Flush(c)) ServeNext(c);
      return;
    }
    Read(c);
  }

  void Refuse() {
    // No descriptor left: free the reserve, take the connection and close
    // it, so that it does not wait in the queue.
    std::lock_guard<std::mutex> lock(shared->reserveMutex);
    if (shared->reserveFd >= 0) ::close(shared->reserveFd);
    const int fd = Ops().accept(shared->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      CountAndLog(&shared->refused, kLogWarning, "no descriptor left: refused a connection");
    }
    shared->reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

  void Accept() {
    for (int i = 0; i < 64; ++i) {
      const int fd = Ops().accept(shared->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EMFILE || err == ENFILE) {
          Refuse();
          continue;
        }
        // The connection stays queued and is taken at the next wake-up.
        CountAndLog(&shared->acceptFailures, kLogError,
                    std::string("cannot accept a connection: ") + std::strerror(err));
        return;
      }
      if (shared->live.fetch_add(1) >= shared->maxConnections) {
        shared->live.fetch_sub(1);
        ::close(fd);
        CountAndLog(
            &shared->refused, kLogWarning,
            "at most " + std::to_string(shared->maxConnections) + " connections open: refused one");
        continue;
      }
      uid_t peer = kUnknownPeer;
      if (!Ops().peerUser(fd, &peer)) peer = kUnknownPeer;
      const std::string refusal = shared->peers.Admit(peer);
      if (!refusal.empty()) {
        shared->live.fetch_sub(1);
        ::close(fd);
        CountAndLog(&shared->refused, kLogWarning, refusal);
        continue;
      }
      Connection* c = new Connection;
      c->fd = fd;
      c->peer = peer;
      c->id = ++lastId;
      c->startMs = c->lastMs = NowMs();
      c->index = connections.size();
      c->watched = EPOLLIN | EPOLLRDHUP;
      connections.push_back(c);
      epoll_event ev{};
      ev.events = c->watched;
      ev.data.ptr = c;
      if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        Close(c);
        continue;
      }
      // The request usually arrives with the connection.
      Read(c);
    }
  }

  void Sweep(std::int64_t now) {
    const ServerConfig& config = *shared->config;
    for (std::size_t i = connections.size(); i-- > 0;) {
      Connection* c = connections[i];
      // A connection whose search runs or waits for a thread is not idle;
      // its exchange, from its frame's first byte (or the answer before
      // it) to its answer, is still bounded.
      const bool searching = c->search != nullptr;
      const bool midExchange = c->inSize > 0 || c->writing || searching;
      if ((!searching && !c->ready && now - c->lastMs > config.idleTimeoutMs) ||
          (midExchange && now - c->startMs > config.exchangeTimeoutMs)) {
        shared->timeouts.fetch_add(1, std::memory_order_relaxed);
        Close(c);
      }
    }
  }

  // Answers from the table in place from now on, letting the one in use go.
  void TakeUpTable() {
    std::lock_guard<std::mutex> lock(shared->tableMutex);
    source = shared->table;
    generation = shared->generation.load();
    table = source->table;
  }

  void Run() {
    epoll_event events[128];
    std::int64_t lastSweep = NowMs();
    bool stop = false;
    while (!stop) {
      const int n = ::epoll_wait(epollFd, events, 128, ready.empty() ? kSweepIntervalMs : 0);
      for (int i = 0; i < n; ++i) {
        void* ptr = events[i].data.ptr;
        if (ptr == &listenTag) {
          Accept();
        } else if (ptr == &wakeTag) {
          stop = true;
        } else if (ptr == &answerTag) {
          TakeAnswers();
        } else {
          OnEvent(static_cast<Connection*>(ptr), events[i].events);
        }
      }
      AnswerReady();
      const std::int64_t now = NowMs();
      if (now - lastSweep >= kSweepIntervalMs) {
        lastSweep = now;
        Sweep(now);
        if (generation != shared->generation.load()) TakeUpTable();
      }
      FreeClosed();
    }
    while (!connections.empty()) Close(connections.back());
    FreeClosed();
  }
};

int ConnectionLimit(const ServerConfig& config) {
  rlimit rl{};
  int limit = kMaxConnectionsCap;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // Room for the database files, epoll sets and the like.
    const long spare = 16 + 4L * config.threads;
    limit = static_cast<int>(
        std::min<long>(limit, std::max<long>(1, static_cast<long>(rl.rlim_cur) - spare)));
  }
  if (config.maxConnections > 0) limit = std::min(limit, config.maxConnections);
  return limit;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Binds and listens under a temporary name, then links the socket into
// place, so that the socket exists only once it answers.
int Listen(const std::string& socketPath, struct stat* bound, std::string* error) {
  const std::string temp =
      kestro::ParentDirectory(socketPath) + "/.samd-" + std::to_string(::getpid()) + ".sock";
  sockaddr_un addr;
  if (!FillAddress(socketPath, &addr, error) || !FillAddress(temp, &addr, error)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("cannot create a socket");
    return -1;
  }
  ::unlink(temp.c_str());
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) *error = Errno("cannot bind " + temp);
  // Anyone who can reach the directory may ask: the data is public.
  if (ok && ::chmod(temp.c_str(), 0666) != 0) {
    *error = Errno("cannot set the mode of " + temp);
    ok = false;
  }
  if (ok && ::listen(fd, SOMAXCONN) != 0) {
    *error = Errno("cannot listen on " + temp);
    ok = false;
  }
  if (ok && ::link(temp.c_str(), socketPath.c_str()) != 0) {
    *error = errno == EEXIST ? socketPath + " appeared while samd started"
                             : Errno("cannot create " + socketPath);
    ok = false;
  }
  ::unlink(temp.c_str());
  if (ok && ::lstat(socketPath.c_str(), bound) != 0) {
    *error = Errno("cannot find " + socketPath);
    ::unlink(socketPath.c_str());
    ok = false;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Points `link` at the table's absolute path, replacing what was there in
// one rename.
bool LinkTable(const std::string& tablePath, const std::string& link, std::string* target) {
  char* real = ::realpath(tablePath.c_str(), nullptr);
  if (real == nullptr) return false;
  *target = real;
  std::free(real);
  const std::string temp =
      kestro::ParentDirectory(link) + "/.samd-" + std::to_string(::getpid()) + ".table";
  ::unlink(temp.c_str());
  if (::symlink(target->c_str(), temp.c_str()) != 0) return false;
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return false;
  }
  return true;
}

// Removes the link when it still points where this server put it.
void UnlinkTable(const std::string& link, const std::string& target) {
  char bytes[4096];
  const ssize_t n = ::readlink(link.c_str(), bytes, sizeof bytes);
  if (n > 0 && std::string(bytes, static_cast<std::size_t>(n)) == target) ::unlink(link.c_str());
}

std::string StatsText(const Shared& s) {
  return std::to_string(s.exchanges.load()) + " exchanges, " + std::to_string(s.badFrames.load()) +
         " oversized frames, " + std::to_string(s.truncated.load()) + " truncated, " +
         std::to_string(s.timeouts.load()) + " timed out, " + std::to_string(s.refused.load()) +
         " refused, " + std::to_string(s.failures.load()) + " database failures, " +
         std::to_string(s.socketFailures.load() + s.acceptFailures.load()) + " socket failures, " +
         std::to_string(s.searchesStopped.load() +
                        (s.pool != nullptr ? s.pool->dropped.load() : 0)) +
         " searches stopped unanswered";
}

}  // namespace

bool PrepareSocketPath(const std::string& socketPath, std::string* error) {
  sockaddr_un addr;
  if (!FillAddress(socketPath, &addr, error)) return false;
  const std::string dir = kestro::ParentDirectory(socketPath);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *error = Errno("cannot look at " + dir);
      return false;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = Errno("cannot create " + dir);
      return false;
    }
    // Exactly 0755, whatever the umask.
    if (::chmod(dir.c_str(), 0755) != 0 || ::stat(dir.c_str(), &st) != 0) {
      *error = Errno("cannot set up " + dir);
      return false;
    }
    Log(kLogInfo, "created " + dir);
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = dir + " is not a directory";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *error = dir +
             " can be written by group or others, so clients will not trust "
             "it; refusing to serve there";
    return false;
  }
  if (::lstat(socketPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = Errno("cannot look at " + socketPath);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    *error = socketPath + " exists and is not a socket; it is left as it is";
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("cannot create a socket");
    return false;
  }
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (rc == 0 || err == EAGAIN) {
    *error = "another samd answers on " + socketPath;
    return false;
  }
  if (err != ECONNREFUSED) {
    errno = err;
    *error = Errno("cannot check " + socketPath);
    return false;
  }
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    *error = Errno("cannot remove the stale socket " + socketPath);
    return false;
  }
  Log(kLogNotice, "removed the stale socket " + socketPath);
  return true;
}

enum class Remade { kMade, kFailed, kStopped };

// Makes the answer table anew under the writer lock. While another writer
// holds the lock it waits, until that writer has made the table current
// (every writer does at its start) or lets the lock go, or `stopFd` is
// readable.
Remade RemakeTable(const std::string& databasePath, int stopFd, std::string* error) {
  WriterOptions writer;
  writer.databasePath = databasePath;
  writer.writer = "serve";
  bool busy = false;
  writer.busy = &busy;
  for (bool told = false;; told = true) {
    if (RunWriter(
            writer, [](std::string*) { return true; }, error))
      return Remade::kMade;
    if (!busy) return Remade::kFailed;
    if (!told) Log(kLogInfo, "waiting to make the answer table anew (" + *error + ")");
    pollfd pfd{stopFd, POLLIN, 0};
    if (::poll(&pfd, 1, kTableCheckMs) > 0) return Remade::kStopped;
    if (AnswerTableIsCurrent(databasePath)) return Remade::kMade;
  }
}

bool Serve(const ServerConfig& config, int stopFd, std::string* error) {
  const int threads = std::max(1, config.threads);
  std::vector<std::unique_ptr<Worker>> workers;
  Shared shared;
  shared.config = &config;
  shared.maxConnections = ConnectionLimit(config);
  shared.peers.SetLimits(shared.maxConnections);
  std::unique_ptr<SearchPool> pool;
  std::vector<SearchDatabase> searchDatabases(
      static_cast<std::size_t>(std::max(1, config.searchThreads)));
  auto closeAll = [&]() {
    if (pool != nullptr) pool->Stop();
    for (SearchDatabase& d : searchDatabases) CloseDatabase(&d.db);
    for (auto& w : workers) {
      w->source.reset();
      if (w->epollFd >= 0) ::close(w->epollFd);
      if (w->answerFd >= 0) ::close(w->answerFd);
    }
    shared.table.reset();
    if (shared.wakeFd >= 0) ::close(shared.wakeFd);
    if (shared.reserveFd >= 0) ::close(shared.reserveFd);
  };
  // The database is checked, and names itself in the start-up line; the
  // answers come from its table.
  std::string edition, licences, stamp, why;
  {
    Database db;
    if (!OpenForLookups(config.databasePath, &db, error)) return false;
    // A stamp that cannot be read leaves the table to be made anew.
    if (!ReadMeta(db, "edition", &edition, &why) || !ReadMeta(db, "licences", &licences, &why) ||
        !ReadMeta(db, kAnswerTableStampKey, &stamp, &why)) {
      Log(kLogWarning, why + "; serving all the same");
      stamp.clear();
    }
    CloseDatabase(&db);
  }
  const std::string tablePath = AnswerTablePath(config.databasePath);
  struct stat tableStat {};
  shared.table = std::make_shared<OpenTable>();
  bool checkedOut = true;
  bool opened = OpenAnswerTable(config.databasePath, &shared.table->table, error, &checkedOut);
  const bool missing = !opened && ::stat(tablePath.c_str(), &tableStat) != 0 && errno == ENOENT;
  const bool stale = opened && !StampIsOf(stamp, shared.table->table);
  if (missing || !checkedOut || stale) {
    // A database from before answer tables, a table of another version,
    // or one that a writer stopped before replacing: made anew before
    // anything is answered.
    if (stale) shared.table->table.Close();
    Log(kLogInfo, (missing ? "making the answer table "
                   : stale ? "the answer table is not that of the database: making it anew as "
                           : *error + ": making it anew as ") +
                      tablePath);
    const Remade remade = RemakeTable(config.databasePath, stopFd, error);
    if (remade == Remade::kStopped) {
      closeAll();
      return true;
    }
    opened = remade == Remade::kMade &&
             OpenAnswerTable(config.databasePath, &shared.table->table, error);
  }
  if (!opened) {
    closeAll();
    return false;
  }
  // The file opened, not the path: one renamed into place meanwhile is
  // taken up as a replacement.
  ::fstat(shared.table->table.Descriptor(), &tableStat);
  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->shared = &shared;
    w->number = workers.size();
    w->TakeUpTable();
    workers.push_back(std::move(w));
  }

  shared.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shared.reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (shared.wakeFd < 0 || !PrepareSocketPath(config.socketPath, error)) {
    if (shared.wakeFd < 0) *error = Errno("cannot create an event");
    closeAll();
    return false;
  }
  struct stat bound {};
  shared.listenFd = Listen(config.socketPath, &bound, error);
  if (shared.listenFd < 0) {
    closeAll();
    return false;
  }
  for (auto& w : workers) {
    w->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &w->listenTag;
    bool ok = w->epollFd >= 0 && ::epoll_ctl(w->epollFd, EPOLL_CTL_ADD, shared.listenFd, &ev) == 0;
    ev.events = EPOLLIN;
    ev.data.ptr = &w->wakeTag;
    ok = ok && ::epoll_ctl(w->epollFd, EPOLL_CTL_ADD, shared.wakeFd, &ev) == 0;
    w->answerFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ev.data.ptr = &w->answerTag;
    ok = ok && w->answerFd >= 0 && ::epoll_ctl(w->epollFd, EPOLL_CTL_ADD, w->answerFd, &ev) == 0;
    if (!ok) {
      *error = Errno("cannot create an epoll set");
      ::close(shared.listenFd);
      ::unlink(config.socketPath.c_str());
      closeAll();
      return false;
    }
  }
  std::string linkTarget;
  if (!config.tableLinkPath.empty() && !LinkTable(tablePath, config.tableLinkPath, &linkTarget))
    Log(kLogWarning, Errno("cannot link " + config.tableLinkPath + " to the answer table") +
                         "; clients use the socket");
  Log(kLogInfo, "serving " + (licences.empty() ? "?" : licences) + " licences, edition \"" +
                    edition + "\", on " + config.socketPath + " (" + std::to_string(threads) +
                    " threads, at most " + std::to_string(shared.maxConnections) + " connections)");

  pool = std::make_unique<SearchPool>(
      static_cast<int>(searchDatabases.size()), config.searchBudgetMs,
      [&](int thread, SearchJob* job, int budgetMs, const std::function<bool()>& stop) {
        return RunSearchJob(&shared, &searchDatabases[static_cast<std::size_t>(thread)], job,
                            budgetMs, stop);
      },
      [&](std::shared_ptr<SearchJob> job) {
        Worker* worker = workers[job->worker].get();
        worker->Deliver(std::move(job));
      });
  shared.pool = pool.get();
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w]() { w->Run(); });

  std::int64_t lastReport = NowMs();
  std::string lastStats = StatsText(shared);
  bool replaced = false;  // and not yet opened
  for (;;) {
    pollfd pfd{stopFd, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, kTableCheckMs);
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) break;
    // The table that a writer renamed into place is picked up here.
    struct stat now {};
    if (::stat(tablePath.c_str(), &now) == 0 && !SameFile(now, tableStat)) {
      tableStat = now;
      Log(kLogInfo, "the answer table was replaced; opening the new one");
      replaced = true;
    }
    if (replaced && shared.Reopen()) replaced = false;
    if (NowMs() - lastReport >= 60000) {
      lastReport = NowMs();
      const std::string stats = StatsText(shared);
      if (stats != lastStats) Log(kLogInfo, "so far: " + stats);
      lastStats = stats;
    }
  }
  const std::uint64_t one = 1;
  while (::write(shared.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  for (auto& t : running) t.join();
  pool->Stop();
  ::close(shared.listenFd);
  struct stat current {};
  if (::lstat(config.socketPath.c_str(), &current) == 0 && SameFile(current, bound))
    ::unlink(config.socketPath.c_str());
  if (!linkTarget.empty()) UnlinkTable(config.tableLinkPath, linkTarget);
  Log(kLogInfo, "stopped after " + StatsText(shared));
  closeAll();
  return true;
}

}  // namespace samd
