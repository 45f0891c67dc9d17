/*
 * Checks the platform layer against real files in a fresh temporary directory per test, and
 * against replaced system calls where a failure or another user is hard to produce for real. A
 * replacement is assigned to a field of Platform(), which the whole process shares, so the tests
 * that do this call RestoreLinuxPlatform() before they end. The replacements are plain functions
 * and keep their state in globals such as g_effectiveUser and g_served, which a test sets before
 * the call it checks. Most tests are tables of cases run in one loop, with the case printed on
 * failure.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kestro {
namespace {

using testing::MakeDirectory;
using testing::TempDir;
using testing::WriteFile;

TEST(PlatformResolve, MatchesComponentsWithoutCase) {
  TempDir dir;
  MakeDirectory(dir.File("Help"));
  WriteFile(dir.File("Help/kestro.rep"), "x");
  MakeDirectory(dir.File("wp"));
  // A.WP and a.wp must exist side by side, so the test needs a file system that tells case apart.
  // With both present, each built name has to find its own file, which shows that an exact match
  // wins over byte order.
  WriteFile(dir.File("wp/A.WP"), "exact");
  WriteFile(dir.File("wp/a.wp"), "variant");
  // For the built name B.WP neither file is exact, so byte order decides: b.Wp and b.wP first
  // differ at the W, and 57h sorts before 77h, which gives b.Wp. The file expected to win is
  // written second, so creation order cannot explain the result.
  WriteFile(dir.File("wp/b.wP"), "later");
  WriteFile(dir.File("wp/b.Wp"), "first");
  // E4h and C4h differ only by 20h, just as a and A do. A fold that simply flips that bit would
  // match them, and the C4h case below would then wrongly find this file.
  WriteFile(dir.File("wp/c\xe4.wp"), "high byte");

  const std::string base = dir.path + "/";
  struct Case {
    std::string built, resolved;
  } cases[] = {
      {"HELP/KESTRO.REP", "Help/kestro.rep"},
      {"help/Kestro.Rep", "Help/kestro.rep"},
      {"WP/A.WP", "wp/A.WP"},
      {"WP/a.wp", "wp/a.wp"},
      {"WP/B.WP", "wp/b.Wp"},
      // Only a-z fold: a byte above 7Fh must match exactly.
      {"WP/C\xe4.WP", "wp/c\xe4.wp"},
      {"WP/C\xc4.WP", "wp/C\xc4.WP"},
      // What matches nothing is kept as built, and so is all after it.
      {"WP/MISSING.WP", "wp/MISSING.WP"},
      {"NOWHERE/HELP/KESTRO.REP", "NOWHERE/HELP/KESTRO.REP"},
      {"HELP/", "Help/"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveName(base + c.built), base + c.resolved) << c.built;
}

// The directory has r17.out in lower case, so a full resolution would return that name; the result
// must still end in R17.OUT. A bare name has no directory part and comes back unchanged.
TEST(PlatformResolve, ReplyNameKeepsItsLastComponent) {
  TempDir dir;
  MakeDirectory(dir.File("out"));
  WriteFile(dir.File("out/r17.out"), "x");
  EXPECT_EQ(ResolveDirectoryOf(dir.path + "/OUT/R17.OUT"), dir.path + "/out/R17.OUT");
  EXPECT_EQ(ResolveDirectoryOf("R17.OUT"), "R17.OUT");
}

TEST(PlatformFiles, MissingFileAndMissingDirectoryDiffer) {
  TempDir dir;
  int fd = -1;
  EXPECT_EQ(OpenFile(dir.File("absent"), FileMode::kRead, &fd), ENOENT);
  // open(2) reports ENOENT both for a missing file and for a missing directory, so ENOTDIR here
  // has to come from a further look at the directory.
  EXPECT_EQ(OpenFile(dir.File("nodir/absent"), FileMode::kRead, &fd), ENOTDIR);
  EXPECT_EQ(OpenFile(dir.File("nodir/new"), FileMode::kWrite, &fd), ENOTDIR);
  EXPECT_EQ(OpenFile(dir.File("nodir/new"), FileMode::kAppend, &fd), ENOTDIR);
  WriteFile(dir.File("plain"), "x");
  EXPECT_EQ(OpenFile(dir.File("plain/sub"), FileMode::kRead, &fd), ENOTDIR);
  EXPECT_EQ(DeleteFile(dir.File("absent")), ENOENT);
  EXPECT_EQ(DeleteFile(dir.File("nodir/absent")), ENOTDIR);
}

TEST(PlatformFiles, CloseAllClosesWhatIsOpen) {
  TempDir dir;
  int a = -1, b = -1;
  ASSERT_EQ(OpenFile(dir.File("a"), FileMode::kWrite, &a), 0);
  ASSERT_EQ(OpenFile(dir.File("b"), FileMode::kAppend, &b), 0);
  ASSERT_EQ(WriteBytes(a, "one"), 0);
  EXPECT_EQ(CloseAllFiles(), 0);
  // No file is opened after CloseAllFiles(), so the number in `a` cannot have been reused and the
  // write must fail.
  EXPECT_EQ(WriteBytes(a, "two"), EBADF);
  EXPECT_EQ(testing::ReadFile(dir.File("a")), "one");
  // A second call has nothing left to close. If the first had kept its descriptors on record,
  // closing them again would fail with EBADF.
  EXPECT_EQ(CloseAllFiles(), 0);
}

// One reader serves the whole file, because it carries the bytes already read but not yet returned
// from call to call. `got` starts false, so a ReadLine that fails without setting it ends the loop
// instead of repeating it.
std::vector<std::string> ReadAllLines(const std::string& path, bool endMark) {
  std::vector<std::string> lines;
  int fd = -1;
  EXPECT_EQ(OpenFile(path, FileMode::kRead, &fd), 0);
  LineReader reader;
  reader.fd = fd;
  reader.stopAtEndMark = endMark;
  for (;;) {
    std::string line;
    bool got = false;
    EXPECT_EQ(ReadLine(reader, &line, &got), 0);
    if (!got) break;
    lines.push_back(line);
  }
  CloseFile(fd);
  return lines;
}

TEST(PlatformLines, LineEnds) {
  TempDir dir;
  using Lines = std::vector<std::string>;
  // A carriage return counts as data unless a line feed follows it. The literals with 1Ah are
  // split before the b because b is a hex digit and would otherwise join the escape. The 4095-byte
  // line puts CR at byte 4096 and LF at byte 4097, so a reader that takes 4096 bytes at a time
  // sees the pair split between two reads.
  struct Case {
    std::string bytes;
    bool endMark;
    Lines lines;
  } cases[] = {
      {"", false, {}},
      {"\r\n", false, {""}},
      {"a\r\nb\nc", false, {"a", "b", "c"}},
      {"a\rb\r\n", false, {"a\rb"}},
      {"a\r", false, {"a\r"}},
      {"a\n\n", false, {"a", ""}},
      {"a\r\n\x1a"
       "b\r\n",
       true,
       {"a"}},
      {"a\x1a"
       "b",
       true,
       {"a"}},
      {"a\x1a"
       "b",
       false,
       {"a\x1a"
        "b"}},
      {std::string(4095, 'x') + "\r\nnext", false, {std::string(4095, 'x'), "next"}},
      {std::string(9000, 'y') + "\n", false, {std::string(9000, 'y')}},
  };
  for (const Case& c : cases) {
    WriteFile(dir.File("f"), c.bytes);
    // Only the size is printed, since a case can be 9000 bytes long.
    EXPECT_EQ(ReadAllLines(dir.File("f"), c.endMark), c.lines) << c.bytes.size();
  }
}

TEST(PlatformFiles, ReadWholeFileLimit) {
  TempDir dir;
  std::string content;
  // Starts true so that the first call has to clear it.
  bool tooLarge = true;
  WriteFile(dir.File("f"), std::string(100, 'a'));
  EXPECT_EQ(ReadWholeFile(dir.File("f"), 100, &content, &tooLarge), 0);
  EXPECT_FALSE(tooLarge);
  EXPECT_EQ(content, std::string(100, 'a'));
  WriteFile(dir.File("f"), std::string(101, 'a'));
  EXPECT_EQ(ReadWholeFile(dir.File("f"), 100, &content, &tooLarge), 0);
  EXPECT_TRUE(tooLarge);
  // `content` still held the 100 bytes of the call before, so this shows that a file above the
  // limit empties it.
  EXPECT_TRUE(content.empty());
  // Many pieces, up to one byte over the limit.
  for (const std::size_t n : {150000u, 200000u, 200001u}) {
    WriteFile(dir.File("f"), std::string(n, 'b'));
    EXPECT_EQ(ReadWholeFile(dir.File("f"), 200000, &content, &tooLarge), 0);
    EXPECT_EQ(tooLarge, n > 200000) << n;
    EXPECT_EQ(content, n > 200000 ? std::string() : std::string(n, 'b')) << n;
  }
  MakeDirectory(dir.File("d"));
  EXPECT_EQ(ReadWholeFile(dir.File("d"), 100, &content, &tooLarge), EISDIR);
  EXPECT_EQ(ReadWholeFile(dir.File("none"), 100, &content, &tooLarge), ENOENT);
  EXPECT_EQ(CloseAllFiles(), 0);
}

// The pieces come in order and make up the file, whatever its length
// beside the size of a piece; a file above the limit gives no more than
// the limit's bytes.
TEST(PlatformFiles, ReadFilePiecesGivesTheFileInOrder) {
  TempDir dir;
  std::string bytes;
  // 7 and 26 share no factor, so the letters repeat only every 26 bytes, and 8192 leaves 2 when
  // divided by 26. The same place in the next 8192 bytes therefore holds a different letter, and a
  // piece that is dropped, repeated or swapped changes the text.
  for (std::size_t i = 0; i < 3 * 8192 + 7; ++i) bytes += static_cast<char>('a' + i * 7 % 26);
  const struct {
    std::size_t size;
    std::size_t limit;
  } cases[] = {{0, 100},       {1, 100},       {100, 100},     {101, 100},    {8191, 32767},
               {8192, 32767},  {8193, 32767},  {8192, 8191},   {8192, 8192},  {8193, 8192},
               {16384, 32767}, {24583, 32767}, {24583, 24583}, {24583, 24582}};
  for (const auto& c : cases) {
    const std::string text = bytes.substr(0, c.size);
    WriteFile(dir.File("f"), text);
    std::string got;
    std::size_t pieces = 0;
    // Starts as the opposite of the expected value, so a call that leaves it unset fails.
    bool tooLarge = !(c.size > c.limit);
    EXPECT_EQ(ReadFilePieces(
                  dir.File("f"), c.limit,
                  [&](std::string_view piece) {
                    EXPECT_FALSE(piece.empty());
                    got += piece;
                    ++pieces;
                  },
                  &tooLarge),
              0);
    EXPECT_EQ(tooLarge, c.size > c.limit) << c.size << " " << c.limit;
    if (c.size <= c.limit) {
      EXPECT_EQ(got, text) << c.size;
    } else {
      EXPECT_LE(got.size(), c.limit) << c.size;
      // How many bytes arrive before the limit is noticed is left open; they only have to be a
      // beginning of the file. For 8193 bytes with a limit of 8192, anything from 0 to 8192 bytes
      // passes.
      EXPECT_EQ(got, text.substr(0, got.size())) << c.size;
    }
    EXPECT_EQ(pieces == 0, got.empty());
  }
  std::string got;
  bool tooLarge = false;
  const auto take = [&got](std::string_view piece) { got += piece; };
  MakeDirectory(dir.File("d"));
  EXPECT_EQ(ReadFilePieces(dir.File("d"), 100, take, &tooLarge), EISDIR);
  EXPECT_EQ(ReadFilePieces(dir.File("none"), 100, take, &tooLarge), ENOENT);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(CloseAllFiles(), 0);
}

TEST(PlatformFiles, ReadOrdinaryFileNeverWaits) {
  TempDir dir;
  std::string content;
  bool tooLarge = true;
  WriteFile(dir.File("f"), "abc");
  EXPECT_EQ(ReadOrdinaryFile(dir.File("f"), 100, &content, &tooLarge), 0);
  EXPECT_EQ(content, "abc");
  EXPECT_FALSE(tooLarge);
  // Three bytes against a limit of two: being too large is told through the flag, and the return
  // value stays 0.
  EXPECT_EQ(ReadOrdinaryFile(dir.File("f"), 2, &content, &tooLarge), 0);
  EXPECT_TRUE(tooLarge);
  // A FIFO without a writer would hold an open for ever.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadOrdinaryFile(dir.File("fifo"), 100, &content, &tooLarge), EINVAL);
  // A device that never reaches an end, so it has to be refused by its type and not by reading it.
  EXPECT_EQ(ReadOrdinaryFile("/dev/zero", 100, &content, &tooLarge), EINVAL);
  MakeDirectory(dir.File("d"));
  EXPECT_EQ(ReadOrdinaryFile(dir.File("d"), 100, &content, &tooLarge), EISDIR);
  EXPECT_EQ(ReadOrdinaryFile(dir.File("none"), 100, &content, &tooLarge), ENOENT);
  EXPECT_EQ(CloseAllFiles(), 0);
}

// A new file (the reply) is its owner's alone, whatever the umask.
TEST(PlatformFiles, CreateMakesAFileForItsOwnerAlone) {
  TempDir dir;
  for (const mode_t mask : {0000, 0002, 0022, 0077}) {
    // The umask belongs to the whole process, so it is put back right after the open and before
    // any assertion can leave the test. The file is removed at the end of each round, because
    // kCreate fails with EEXIST when the name is taken.
    const mode_t saved = ::umask(mask);
    int fd = -1;
    const int err = OpenFile(dir.File("new"), FileMode::kCreate, &fd);
    ::umask(saved);
    ASSERT_EQ(err, 0) << std::oct << mask;
    EXPECT_EQ(CloseFile(fd), 0);
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("new").c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the set-id and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask << " " << (st.st_mode & 07777);
    ::unlink(dir.File("new").c_str());
  }
}

uid_t g_effectiveUser = 0;
uid_t InjectedEffectiveUser() { return g_effectiveUser; }

// A file is private when it is an ordinary file of the running user, with
// one name and no access for group or others, judged on what was opened.
TEST(PlatformPrivateFiles, OnlyTheUsersOwnFileIsOpened) {
  TempDir dir;
  const std::string path = dir.File("reply");
  // The mode is set after the file is written, so the umask has no say in it.
  const auto privateFile = [](const std::string& name, const std::string& text) {
    WriteFile(name, text);
    ::chmod(name.c_str(), 0600);
  };
  struct Case {
    const char* what;
    // Runs inside the loop, once the case before has been cleaned up, so that each case finds
    // `path` free.
    std::function<void()> make;  // puts something at `path`
    int err;
    PrivateFileCheck check;
    uid_t runningUser;  // who the process is
  };
  const uid_t me = ::geteuid();
  // Giving a file to another user takes privileges, so the file stays with the real user and the
  // process claims to be someone else.
  const uid_t other = me + 4321;
  const Case cases[] = {
      {"own, 0600", [&] { privateFile(path, "answer"); }, 0, PrivateFileCheck::kPrivate, me},
      {"own, 0400",
       [&] {
         privateFile(path, "answer");
         ::chmod(path.c_str(), 0400);
       },
       0, PrivateFileCheck::kPrivate, me},
      {"another user's", [&] { privateFile(path, "answer"); }, EPERM, PrivateFileCheck::kOtherOwner,
       other},
      {"group may read",
       [&] {
         privateFile(path, "x");
         ::chmod(path.c_str(), 0640);
       },
       EPERM, PrivateFileCheck::kOpenToOthers, me},
      {"group may write",
       [&] {
         privateFile(path, "x");
         ::chmod(path.c_str(), 0620);
       },
       EPERM, PrivateFileCheck::kOpenToOthers, me},
      {"others may read",
       [&] {
         privateFile(path, "x");
         ::chmod(path.c_str(), 0604);
       },
       EPERM, PrivateFileCheck::kOpenToOthers, me},
      {"a link to an own file",
       [&] {
         privateFile(dir.File("target"), "x");
         ::symlink(dir.File("target").c_str(), path.c_str());
       },
       EPERM, PrivateFileCheck::kLink, me},
      {"a dangling link", [&] { ::symlink(dir.File("none").c_str(), path.c_str()); }, EPERM,
       PrivateFileCheck::kLink, me},
      {"a hard link",
       [&] {
         privateFile(dir.File("target"), "x");
         ::link(dir.File("target").c_str(), path.c_str());
       },
       EPERM, PrivateFileCheck::kMoreNames, me},
      // Refused at once: an open that waited for a writer would never end.
      {"a FIFO", [&] { ::mkfifo(path.c_str(), 0600); }, EPERM, PrivateFileCheck::kNotOrdinary, me},
      {"a directory", [&] { ::mkdir(path.c_str(), 0700); }, EPERM, PrivateFileCheck::kNotOrdinary,
       me},
      {"nothing", [] {}, ENOENT, PrivateFileCheck::kPrivate, me},
  };
  for (const Case& c : cases) {
    c.make();
    g_effectiveUser = c.runningUser;
    Platform().effectiveUser = InjectedEffectiveUser;
    int fd = -1;
    // In the case where nothing exists, the expected kPrivate is just this starting value, left as
    // it was.
    PrivateFileCheck check = PrivateFileCheck::kPrivate;
    EXPECT_EQ(OpenPrivateFile(path, &fd, &check), c.err) << c.what;
    RestoreLinuxPlatform();
    EXPECT_EQ(check, c.check) << c.what;
    if (c.err == 0) {
      char bytes[16];
      EXPECT_EQ(::read(fd, bytes, sizeof bytes), 6) << c.what;
      EXPECT_EQ(std::string(bytes, 6), "answer") << c.what;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.what;
    }
    ::unlink(dir.File("target").c_str());
    // unlink does not remove a directory, so that case falls through to rmdir.
    if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
  }
  int fd = -1;
  PrivateFileCheck check = PrivateFileCheck::kPrivate;
  EXPECT_EQ(OpenPrivateFile(dir.File("nodir/reply"), &fd, &check), ENOENT);
  EXPECT_EQ(OpenPrivateFile("/dev/null", &fd, &check), EPERM);
  // The device is refused for its type, which is reported ahead of its owner and its mode.
  EXPECT_EQ(check, PrivateFileCheck::kNotOrdinary);
}

// A write that fails is reported with its errno, through the seam.
ssize_t FailingWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
ssize_t ShortWrite(int fd, const void* buf, size_t n) {
  // Goes to LinuxPlatform() because Platform().write is this very function at that point and would
  // call itself without end.
  return LinuxPlatform().write(fd, buf, n > 3 ? 3 : n);
}

TEST(PlatformFiles, WriteFailuresAndShortWrites) {
  TempDir dir;
  int fd = -1;
  ASSERT_EQ(OpenFile(dir.File("f"), FileMode::kWrite, &fd), 0);
  Platform().write = ShortWrite;
  // The 12 bytes go out in four writes of 3, so WriteBytes must carry on from where each one
  // stopped.
  EXPECT_EQ(WriteBytes(fd, "short writes"), 0);
  Platform().write = FailingWrite;
  EXPECT_EQ(WriteBytes(fd, "lost"), ENOSPC);
  RestoreLinuxPlatform();
  EXPECT_EQ(CloseFile(fd), 0);
  EXPECT_EQ(testing::ReadFile(dir.File("f")), "short writes");
}

// Interrupted twice, then opened.
int g_interruptions = 0;
int InterruptedOpen(const char* path, int flags, mode_t mode) {
  // The first two calls fail and the third goes through, so an open succeeds only if it is retried
  // twice.
  if (g_interruptions++ < 2) {
    errno = EINTR;
    return -1;
  }
  return LinuxPlatform().open(path, flags, mode);
}

TEST(PlatformFiles, AStopRequestWinsOverRetries) {
  TempDir dir;
  WriteFile(dir.File("f"), "abc");
  volatile std::sig_atomic_t stop = 0;
  StopRetriesWhen(&stop);
  Platform().open = InterruptedOpen;
  int fd = -1;
  g_interruptions = 0;
  EXPECT_EQ(OpenFile(dir.File("f"), FileMode::kRead, &fd), 0);  // retried
  EXPECT_EQ(CloseFile(fd), 0);
  stop = 1;
  g_interruptions = 0;
  EXPECT_EQ(OpenFile(dir.File("f"), FileMode::kRead, &fd), EINTR);
  // Exactly one attempt: with the flag set, the first EINTR is final.
  EXPECT_EQ(g_interruptions, 1);
  // A stop already asked for is not missed by a read that would wait.
  RestoreLinuxPlatform();
  std::string content;
  bool tooLarge = false;
  EXPECT_EQ(ReadWholeFile(dir.File("f"), 100, &content, &tooLarge), EINTR);
  // `stop` is a local variable, so the pointer to it must be withdrawn before the test returns.
  // The read that follows shows that the flag no longer counts.
  StopRetriesWhen(nullptr);
  EXPECT_EQ(ReadWholeFile(dir.File("f"), 100, &content, &tooLarge), 0);
  EXPECT_EQ(content, "abc");
}

// A file served from memory, one byte a read.
std::string g_served;
std::size_t g_servedAt = 0;
// The descriptor is ignored, so the reader's fd of 0 never touches standard input. A return of 0
// is the end of the file.
ssize_t ServeOneByte(int, void* buf, size_t n) {
  if (n == 0 || g_servedAt >= g_served.size()) return 0;
  static_cast<char*>(buf)[0] = g_served[g_servedAt++];
  return 1;
}

// Each byte of a line is searched once: a line of 4 MB handed over one
// byte a read takes a fraction of a second, where searching the whole line
// again after each read would take hours.
TEST(PlatformLines, LongLineIsReadInLinearTime) {
  const std::string line(4u << 20, 'x');
  g_served = line + "\r\nnext\nlast";
  g_servedAt = 0;
  Platform().read = ServeOneByte;
  LineReader reader;
  reader.fd = 0;
  std::vector<std::string> lines;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::string text;
    bool got = false;
    ASSERT_EQ(ReadLine(reader, &text, &got), 0);
    if (!got) break;
    lines.push_back(text);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Comes before the assertions on the lines, so that a failure there cannot leave the served file
  // in place for later tests.
  RestoreLinuxPlatform();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], line);
  EXPECT_EQ(lines[1], "next");
  EXPECT_EQ(lines[2], "last");
  // Searching again from the start after each byte would examine about n*n/2 bytes, near 9 million
  // million for 4194304. The bound is wide enough for a slow machine and still far below that.
  EXPECT_LT(seconds, 20.0);
}

// The samd user of these tests is 4242; "nobody-here" has no entry.
bool FakeUserId(const char* name, uid_t* uid) {
  if (std::string(name) != "samd") return false;
  *uid = 4242;
  return true;
}

TEST(PlatformTrust, OwnersAndModes) {
  struct Case {
    uid_t owner;
    mode_t mode;
    const char* serviceUser;
    bool trusted;
  };
  const Case cases[] = {
      {0, 0755, "samd", true},             // root
      {1000, 0755, "samd", true},          // the running user
      {4242, 0755, "samd", true},          // samd
      {4242, 0700, "samd", true},          //
      {4243, 0755, "samd", false},         // another ordinary user
      {4242, 0755, "nobody-here", false},  // a samd user the system lacks
      {4242, 0755, "", false},             // no samd user at all
      {0, 0775, "samd", false},            // group may write
      {1000, 0757, "samd", false},         // others may write
      {4242, 01777, "samd", false},        // sticky, but open to all
      {1000, 0620, "samd", false},         // a file: group may write
      {1000, 0600, "samd", true},
  };
  Platform().userId = FakeUserId;
  for (const Case& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    st.st_mode = S_IFDIR | c.mode;
    // The owners are built anew for each case because TrustedOwners remembers its lookup; a shared
    // one would carry the answer for samd over to nobody-here. The write bits alone refuse a mode:
    // 0775 and 0620 have 020 set, 0757 has 002, and 01777 has both in spite of its sticky bit.
    EXPECT_EQ(OwnerTrusted(st, TrustedOwners{1000, c.serviceUser}), c.trusted)
        << c.owner << " " << std::oct << c.mode << " " << c.serviceUser;
  }
  RestoreLinuxPlatform();
}

TEST(PlatformTrust, UsersFromThePasswordFile) {
  // Starts at 1 so that the 0 checked below must come from the lookup.
  uid_t uid = 1;
  EXPECT_TRUE(LinuxPlatform().userId("root", &uid));
  EXPECT_EQ(uid, 0u);
  // A mere beginning of an existing name must not match.
  EXPECT_FALSE(LinuxPlatform().userId("roo", &uid));
  EXPECT_FALSE(LinuxPlatform().userId("no-such-user-here", &uid));
  EXPECT_FALSE(LinuxPlatform().userId("", &uid));
}

TEST(PlatformTrust, TheBuildsOwners) {
  const TrustedOwners owners = SamTrustedOwners();
  EXPECT_EQ(owners.runningUser, ::geteuid());
  // Holds for a build that keeps the default service user.
  EXPECT_EQ(owners.serviceUser, "samd");
}

}  // namespace
}  // namespace kestro
