/*
 * Tests the writer lock at two levels. The WriterLock tests call RunWriter inside this process,
 * with the answer table turned off, while the SamdWriters tests start the samd binary and look at
 * its exit status, output and files. Both make sure of a held lock before the second writer
 * starts, without relying on sleeps: HeldLock stays inside `write` until Release(), and HeldImport
 * keeps an import waiting on a FIFO until Finish() supplies the county list.
 */
#include "samd/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <future>

#include "samd/filename.h"
#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::ChildProcess;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

const std::string kSamd = SAMD_BINARY;
const std::string kExamples = std::string(SAMD_SOURCE_DIR) + "/examples/uls";

WriterOptions Writer(const std::string& db, const std::string& name, bool wait = false) {
  WriterOptions options;
  options.databasePath = db;
  options.writer = name;
  options.wait = wait;
  // These writers write nothing, and the files here are no database.
  options.answerTable = false;
  return options;
}

// Holds the writer lock in a thread of its own until Release().
struct HeldLock {
  // One signal in each direction: the thread sets `taken` once it is inside `write`, and the test
  // sets `release` to let it return.
  std::promise<void> taken, release;
  std::thread thread;
  HeldLock(const std::string& db, const std::string& name) {
    // An flock belongs to one opening of the file, and RunWriter opens the lock file for itself,
    // so two threads of this process shut each other out just as two processes would.
    thread = std::thread([this, db, name] {
      std::string error;
      RunWriter(
          Writer(db, name),
          [this](std::string*) {
            taken.set_value();
            release.get_future().wait();
            return true;
          },
          &error);
    });
    // Returns only when the lambda is running, that is with the lock held. The lock must therefore
    // be free when a HeldLock is made.
    taken.get_future().wait();
  }
  void Release() {
    // Makes a second call harmless: the destructor calls Release() too, and setting the promise
    // twice would throw.
    if (!thread.joinable()) return;
    release.set_value();
    thread.join();
  }
  ~HeldLock() { Release(); }
};

TEST(WriterLock, ASecondWriterFailsNamingTheFirst) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  struct Case {
    std::string holder, message;
  };
  // Covers both articles: "import" and "edit" begin with a vowel and take "an", "fetch" takes "a".
  const Case cases[] = {{"import", "busy: an import is running"},
                        {"edit", "busy: an edit is running"},
                        {"fetch", "busy: a fetch is running"}};
  for (const Case& c : cases) {
    HeldLock held(db, c.holder);
    bool ran = false;
    std::string error;
    // The lambda sets `ran` as it returns true, so `ran` tells whether `write` was reached at all,
    // apart from what RunWriter returned.
    EXPECT_FALSE(RunWriter(
        Writer(db, "edit"), [&](std::string*) { return ran = true; }, &error));
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, c.message);
    // Joins the holder's thread, so its RunWriter has closed the lock file before the next run
    // tries for it.
    held.Release();
    EXPECT_TRUE(RunWriter(
        Writer(db, "edit"), [&](std::string*) { return ran = true; }, &error));
    EXPECT_TRUE(ran);
  }
  // The lock file stays beside the database.
  EXPECT_EQ(WriterLockPath(db), db + ".lock");
  // Empty because each holder truncates its note before it lets the lock go.
  EXPECT_EQ(ReadFile(db + ".lock"), "");
}

TEST(WriterLock, AWaitingWriterSaysSoAndRunsAfterTheFirst) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  int notice[2];
  ASSERT_EQ(::pipe(notice), 0);
  // Numbers the two events: the first writer's end must draw 1 and the second writer's run 2.
  std::atomic<int> order{0};
  int firstDone = 0, secondRan = 0;
  auto held = std::make_unique<HeldLock>(db, "import");
  std::thread second([&] {
    WriterOptions options = Writer(db, "edit", true);
    options.noticeFd = notice[1];
    std::string error;
    RunWriter(
        options,
        [&](std::string*) {
          secondRan = ++order;
          return true;
        },
        &error);
  });
  char bytes[200];
  // Blocks until the notice arrives, which proves that the second writer has found the lock held.
  // Only then is it worth checking that it has not run.
  const ssize_t n = ::read(notice[0], bytes, sizeof bytes);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(n)),
            "samd: waiting: an import of " + db + " is running\n");
  EXPECT_EQ(secondRan, 0);
  // Drawn before the lock is released; drawn afterwards, the second writer could get 1.
  firstDone = ++order;
  held->Release();
  second.join();
  EXPECT_EQ(firstDone, 1);
  EXPECT_EQ(secondRan, 2);
  ::close(notice[0]);
  ::close(notice[1]);
}

volatile std::sig_atomic_t g_cancel = 0;
// Does nothing, but has to be installed: by default SIGUSR1 ends the process, and an ignored
// signal would not interrupt the flock.
void Wake(int) {}

TEST(WriterLock, ACancelledWaitFails) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  struct sigaction sa {};
  sa.sa_handler = Wake;  // no SA_RESTART: the wait is interrupted
  sigemptyset(&sa.sa_mask);
  struct sigaction saved {};
  sigaction(SIGUSR1, &sa, &saved);
  HeldLock held(db, "import");
  g_cancel = 0;
  std::atomic<bool> done{false};
  bool ok = true, ran = false;
  std::string error;
  std::thread waiter([&] {
    WriterOptions options = Writer(db, "import", true);
    options.cancel = &g_cancel;
    ok = RunWriter(
        options, [&](std::string*) { return ran = true; }, &error);
    done = true;
  });
  // The signal is sent again and again because one may arrive before the thread is blocked in
  // flock. It ends after 200 rounds of 10 ms, about 2 s, if the waiter does not stop sooner.
  for (int i = 0; i < 200 && !done; ++i) {
    // Rounds 0 to 4 interrupt the wait with the flag still 0, and the waiter must go back to
    // waiting; from round 5, about 50 ms in, the next interruption ends it.
    g_cancel = i >= 5;
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(ran);
  EXPECT_EQ(error, "interrupted");
}

// A process id that no process has: a child that has ended and been reaped.
pid_t GoneProcess() {
  const pid_t pid = ::fork();
  // _exit leaves out the exit handlers and the flushing of buffers copied from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(WriterLock, TheNextWriterRemovesLeftoversOfGoneWriters) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  const std::string gone = std::to_string(GoneProcess());
  // The parent of the test process plays a writer that is still running, whose files must be kept.
  const std::string alive = std::to_string(::getppid());
  // Files to go: those with the gone pid, a journal among them, and one import file with no pid in
  // its name. Files to stay: those with the living pid, one of another database though its pid is
  // gone, and the database itself.
  for (const std::string& name : std::vector<std::string>{
           ".sam.db.import-" + gone + "-a1B2c3", ".sam.db.import-" + gone + "-a1B2c3-journal",
           ".sam.db.stage-" + gone + "-Zz9Yy8", ".sam.db.import-x7Y8z9",
           ".sam.db.import-" + alive + "-keep01", ".sam.db.stage-" + alive + "-keep02",
           ".other.db.import-" + gone + "-other1", "sam.db"})
    WriteFile(dir.File(name), "x");
  std::string error;
  ASSERT_TRUE(RunWriter(
      Writer(db, "edit"), [](std::string*) { return true; }, &error));
  // Compares the whole directory, so a file removed too many shows as well as one left behind. The
  // run itself has added sam.db.lock.
  EXPECT_EQ(testing::ListDirectory(dir.path),
            (std::vector<std::string>{
                ".other.db.import-" + gone + "-other1", ".sam.db.import-" + alive + "-keep01",
                ".sam.db.stage-" + alive + "-keep02", "sam.db", "sam.db.lock"}));
}

// --- The samd writers themselves ---------------------------------------------

ProcessResult Samd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSamd};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {"JOURNAL_STREAM="});
}

std::unique_ptr<ChildProcess> StartSamd(const TempDir& dir, const std::string& name,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kSamd};
  argv.insert(argv.end(), args.begin(), args.end());
  // A directory for each name keeps the output of children running at the same time apart.
  const std::string out = dir.File("out-" + name);
  std::filesystem::create_directory(out);
  return std::make_unique<ChildProcess>(argv, std::vector<std::string>{"JOURNAL_STREAM="}, "", out);
}

// An import held up reading its county list from a FIFO, with the lock
// held: it goes on when the list is written and the FIFO closed.
struct HeldImport {
  std::string fifo;
  std::unique_ptr<ChildProcess> child;
  int fd = -1;
  HeldImport(const TempDir& dir, const std::string& db) : fifo(dir.File("counties.fifo")) {
    struct stat st {};
    // A FIFO that is already there is used again, so a test may make one itself or hold a second
    // import in the same directory.
    if (::stat(fifo.c_str(), &st) != 0) {
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    child = StartSamd(dir, "held", {"import", "--db", db, "--uls", kExamples, "--counties", fifo});
    // Opening the writing end waits until the import opens the reading end.
    fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
  }
  // Closing the only writing end gives the import its end of file, without which it would go on
  // reading. Returns what Wait() gives for the child.
  int Finish(const std::string& counties) {
    EXPECT_EQ(::write(fd, counties.data(), counties.size()), static_cast<ssize_t>(counties.size()));
    ::close(fd);
    fd = -1;
    return child->Wait();
  }
  // Runs before the member `child` is destroyed, so an import that was never finished no longer
  // has this writing end to wait for.
  ~HeldImport() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Lookup(const std::string& db, const std::string& call) {
  return Samd({"lookup", "--db", db, call}).out;
}

// The Name line of a call's record.
std::string NameOf(const std::string& db, const std::string& call) {
  const std::string record = Lookup(db, call);
  const std::size_t at = record.find("Name     = ");
  // Gives the line without its newline, or an empty string when the record has no Name line.
  return at == std::string::npos ? std::string() : record.substr(at, record.find('\n', at) - at);
}

TEST(SamdWriters, AnEditDuringAnImportFailsAndChangesNothing) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  ASSERT_EQ(Samd({"import", "--db", db, "--uls", kExamples}).status, 0);
  const std::string before = NameOf(db, "QA1AAA");
  // Without this, two failed lookups would give two empty names and the comparison after the
  // import would pass.
  ASSERT_NE(before, "");
  {
    HeldImport import(dir, db);
    // HeldImport returns once the import has opened the FIFO, so this edit runs against a held
    // lock and has to fail at once.
    const ProcessResult edit = Samd({"edit", "--db", db, "QA1AAA", "first=LOST"});
    EXPECT_EQ(edit.status, 1);
    EXPECT_EQ(edit.err, "samd: busy: an import is running\n");
    EXPECT_EQ(import.Finish("zip,county\n00011,Imaginary\n"), 0);
  }
  EXPECT_EQ(NameOf(db, "QA1AAA"), before);
  // The county comes only from the list sent through the FIFO, so this shows that the held import
  // was the one that took effect.
  EXPECT_NE(Lookup(db, "QA1AAA").find("County   = Imaginary"), std::string::npos);
  // With the import done, the edit goes in and stays.
  ASSERT_EQ(Samd({"edit", "--db", db, "QA1AAA", "first=FOUND"}).status, 0);
  // The 17 characters are those of "Name     = FOUND "; the space at the end rules out a longer
  // first name, and the rest of the line is left open.
  EXPECT_EQ(NameOf(db, "QA1AAA").compare(0, 17, "Name     = FOUND "), 0);
}

TEST(SamdWriters, ConcurrentImportsDoNotReplaceOneAnother) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  ASSERT_EQ(Samd({"import", "--db", db, "--uls", kExamples}).status, 0);
  HeldImport first(dir, db);
  // Neither this import nor the third is given the FIFO, so they cannot take any of the first
  // one's county list.
  auto second = StartSamd(dir, "second", {"import", "--db", db, "--uls", kExamples});
  auto third = StartSamd(dir, "third", {"import", "--db", db, "--uls", kExamples});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(third->Wait(), 1);
  EXPECT_EQ(ReadFile(second->errFile), "samd: busy: an import is running\n");
  EXPECT_EQ(ReadFile(third->errFile), "samd: busy: an import is running\n");
  EXPECT_EQ(first.Finish("zip,county\n00011,Imaginary\n00012,Dreamland\n"), 0);
  // Two data lines follow the header line in the list, hence 2 counties.
  EXPECT_NE(ReadFile(first.child->outFile).find(", 2 counties."), std::string::npos);
  EXPECT_NE(Lookup(db, "QA1AAA").find("County   = Imaginary"), std::string::npos);
}

// Waits up to 5 s until the process sleeps in a kernel function whose name
// holds `where`.
bool SleepsIn(pid_t pid, const std::string& where) {
  // 500 rounds of 10 ms make the 5 s.
  for (int i = 0; i < 500; ++i) {
    if (ReadFile("/proc/" + std::to_string(pid) + "/wchan").find(where) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SIGTERM, then the exit status within 5 s; -1 if it goes on.
int StopWithin5s(ChildProcess& child) {
  ::kill(child.pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int raw = 0;
    // WNOHANG polls, so a child that ignores SIGTERM makes the test fail instead of hanging it.
    if (::waitpid(child.pid, &raw, WNOHANG) == child.pid) {
      // The child has been reaped here and its id may pass to another process, so it must not be
      // used again.
      child.pid = -1;
      // A child killed by the signal gives 128 plus its number, 143 for SIGTERM, and so differs
      // from one that caught it and exited with 1.
      return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST(SamdWriters, AStoppedImportStopsWaitingForAFifo) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  const std::string fifo = dir.File("counties.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody opens the writing end: the import waits in open.
  auto opening =
      StartSamd(dir, "opening", {"import", "--db", db, "--uls", kExamples, "--counties", fifo});
  // Matches wait_for_partner, the function where Linux lets the opening of a FIFO sleep until the
  // other end is opened. Sent before that point, SIGTERM would test something else.
  ASSERT_TRUE(SleepsIn(opening->pid, "partner"));
  EXPECT_EQ(StopWithin5s(*opening), 1) << "still opening the FIFO 5 s after SIGTERM";
  EXPECT_EQ(ReadFile(opening->errFile), "samd: import failed: cannot read " + fifo +
                                            ": Interrupted system call; " + db + " is unchanged\n");
  // The writing end open, nothing written: the import waits in read.
  HeldImport reading(dir, db + "2");
  // This import uses the same FIFO but a database name of its own. Its writing end is open and
  // nothing is written, so it must be seen sleeping in a read before the signal goes out.
  ASSERT_TRUE(SleepsIn(reading.child->pid, "read"));
  EXPECT_EQ(StopWithin5s(*reading.child), 1) << "still reading the FIFO 5 s after SIGTERM";
  struct stat st {};
  // Neither database existed before, so a stopped import must not have put one in place.
  EXPECT_NE(::stat(db.c_str(), &st), 0);
  EXPECT_NE(::stat((db + "2").c_str(), &st), 0);
}

TEST(SamdWriters, AKilledImportsLeftoversGoWithTheNextWriter) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  ASSERT_EQ(Samd({"import", "--db", db, "--uls", kExamples}).status, 0);
  {
    // SIGKILL cannot be caught, so the import gets no chance to remove its unfinished files.
    HeldImport import(dir, db);
    ::kill(import.child->pid, SIGKILL);
    import.child->Wait();
  }
  ::unlink(dir.File("counties.fifo").c_str());
  // Counts the names that begin with the 8 characters ".sam.db."; the database and sam.db.lock
  // have no leading dot and are not counted.
  auto leftovers = [&] {
    int n = 0;
    for (const std::string& name : testing::ListDirectory(dir.path))
      n += name.compare(0, 8, ".sam.db.") == 0;
    return n;
  };
  // Makes sure the killed import did leave something, or the count of 0 at the end would prove
  // nothing.
  EXPECT_GE(leftovers(), 1);
  // An edit, not another import, does the clearing: RunWriter removes leftovers for whichever
  // writer gets the lock next.
  ASSERT_EQ(Samd({"edit", "--db", db, "QA1AAA", "first=AFTER"}).status, 0);
  EXPECT_EQ(leftovers(), 0);
}

}  // namespace
}  // namespace samd
