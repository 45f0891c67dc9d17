/*
 * Runs AskKestro and RunCapture against real child processes and checks the reply, the exact error
 * text and what remains on disk. A DataDir supplies a fresh data directory and settings that name
 * the real kestro; its Script method puts a shell script in kestro's place for cases the real one
 * would not produce, such as hanging or leaving a link as its reply. Several tests list the
 * directory before and after a run, because AskKestro has to delete the reply file whether the run
 * succeeded or not. Some tests change the environment of the test process, which the children
 * inherit.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

using testing::ListDirectory;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A Kestro data directory with the sample KESTRO.CFG and White Pages.
struct DataDir {
  // Points SAMAPI_DIR at a name in the new directory that nothing here creates, so that a samd on
  // the test machine does not affect the replies. The children inherit it as long as the settings
  // leave samapiDir empty.
  DataDir() {
    ::setenv("SAMAPI_DIR", (dir.path + "/no-sam").c_str(), 1);
    testing::MakeDataDir(dir.path);
    settings.workdir = dir.path;
    settings.kestro = testing::KestroBinary();
  }
  // A kestro of the test's own; its files are its user's alone, as
  // kestro's reply is.
  void Script(const std::string& body) {
    // With this umask a file made by ">" has mode 0600; with a wider one AskKestro would refuse
    // the reply as open to others. A body may still set another umask, as one refusal case does.
    WriteFile(dir.File("fake-kestro"), "#!/bin/sh\numask 077\n" + body);
    ::chmod(dir.File("fake-kestro").c_str(), 0755);
    settings.kestro = dir.File("fake-kestro");
  }
  TempDir dir;
  AdapterSettings settings;
};

// Compared byte for byte, CR LF line ends included, since AskKestro hands on the file's bytes
// unchanged.
const char kFoundReply[] =
    "Wpage data\r\n"
    "==========\r\n"
    "Call     = Q1ABC\r\n"
    "Name     = Ann\r\n"
    "Home BBS = Q1BBS.#QX.QQ.NOAM\r\n"
    "Zipcode  = 99901\r\n"
    "Location = Sampleville QX\r\n"
    "Updated  = 940312\r\n"
    "Expires  = 950312\r\n"
    "\r\n"
    "Sysop note\r\n";

TEST(AskKestro, FoundCallAndNothingLeftBehind) {
  DataDir data;
  const std::vector<std::string> before = ListDirectory(data.dir.path);
  std::string reply;
  std::string error;
  // The request is in lower case and has not been through ClassifyRequest, so kestro itself has to
  // find the call.
  ASSERT_TRUE(AskKestro(data.settings, "Q1USR", "q1abc", &reply, &error)) << error;
  EXPECT_EQ(reply, kFoundReply);
  EXPECT_EQ(ListDirectory(data.dir.path), before);
}

// These texts go straight to AskKestro, without the screening that ClassifyRequest does. Each must
// still get a reply, and the unchanged directory listing shows that no command in them, such as
// the one creating "pwned", ran there.
TEST(AskKestro, HostileRequestsStayInTheirReply) {
  DataDir data;
  const std::vector<std::string> before = ListDirectory(data.dir.path);
  const std::string hostile[] = {"@EVIL <Q9BAD> *Q1ABC",
                                 "../../x",
                                 "Q1A/",
                                 "$(touch pwned)",
                                 "*I",
                                 "<> @ *",
                                 "Q1ABC;id",
                                 "`id`"};
  for (const std::string& text : hostile) {
    std::string reply;
    std::string error;
    ASSERT_TRUE(AskKestro(data.settings, "Q1USR", text, &reply, &error)) << error;
    EXPECT_FALSE(reply.empty()) << text;
    EXPECT_EQ(ListDirectory(data.dir.path), before) << text;
  }
  // "*I" is the user's own "*": kestro sees the request "I".
  std::string reply;
  std::string error;
  ASSERT_TRUE(AskKestro(data.settings, "Q1USR", "*I", &reply, &error));
  EXPECT_NE(reply.find("Your sysop  has provided"), std::string::npos) << reply;
}

// Without its setup file kestro writes no reply file but prints a message. AskKestro finds the
// file missing and adds the first line of that output to its error.
TEST(AskKestro, SetupErrorIsReportedWithKestrosLine) {
  DataDir data;
  ::unlink(data.dir.File("KESTRO.CFG").c_str());
  std::string reply;
  std::string error;
  EXPECT_FALSE(AskKestro(data.settings, "Q1USR", "Q1ABC", &reply, &error));
  EXPECT_EQ(error,
            "kestro gave no reply: *** Kestro ERROR *** Bad or missing setup file, have you "
            "edited KESTRO.CFG ?");
}

// The spawn itself fails here, so the error comes from posix_spawn's result and no reply file is
// looked for.
TEST(AskKestro, MissingExecutable) {
  DataDir data;
  data.settings.kestro = data.dir.File("no-such-kestro");
  std::string reply;
  std::string error;
  EXPECT_FALSE(AskKestro(data.settings, "Q1USR", "Q1ABC", &reply, &error));
  EXPECT_EQ(error,
            "cannot start " + data.dir.File("no-such-kestro") + ": No such file or directory");
}

TEST(AskKestro, HungKestroIsKilledAndItsReplyRemoved) {
  DataDir data;
  // Writes part of its reply, then hangs.
  data.Script("name=${1#@}\nprintf 'half' > \"$name.OUT\"\nexec sleep 30\n");
  const std::vector<std::string> before = ListDirectory(data.dir.path);
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  std::string error;
  EXPECT_FALSE(AskKestro(data.settings, "Q1USR", "Q1ABC", &reply, &error, 300));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(error, "kestro ran past 300 ms and was killed");
  // The lower bound shows that the time-out was waited for, the upper one that the 30 second sleep
  // was cut short.
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 2000);
  // The half-written reply must be gone as well.
  EXPECT_EQ(ListDirectory(data.dir.path), before);
}

TEST(AskKestro, ArgumentsArriveAsThreeWordsWithoutAShell) {
  DataDir data;
  // The shell's printf repeats its format for each argument, so the reply is the argument count
  // and then the arguments, each ended by a bar. The pwd line shows that the child was started in
  // the data directory.
  data.Script("name=${1#@}\nprintf '%s|' \"$#\" \"$@\" > \"$name.OUT\"\npwd >> \"$name.OUT\"\n");
  std::string reply;
  std::string error;
  ASSERT_TRUE(AskKestro(data.settings, "Q1USR", "$(id) a*b 'x", &reply, &error)) << error;
  // The search starts at 2 to pass the bar after the count and find the one that ends the first
  // argument. That argument holds a random name, so only its "@" is compared.
  const std::size_t bar = reply.find('|', 2);
  ASSERT_NE(bar, std::string::npos);
  EXPECT_EQ(reply.substr(0, 3), "3|@");
  EXPECT_EQ(reply.substr(bar), "|<Q1USR>|*$(id) a*b 'x|" + data.dir.path + "\n");
}

// The script's background child stays in the process group that AskKestro made for the script, so
// killing the group must end it too. Killing the script alone would let it write the file "late".
TEST(AskKestro, AWrappersChildrenDieWithItAtTheTimeOut) {
  DataDir data;
  // A wrapper whose child holds on past the time-out, then would write.
  data.Script("( sleep 1; echo alive > \"" + data.dir.File("late") + "\" ) &\necho $! > \"" +
              data.dir.File("child") + "\"\nexec sleep 30\n");
  std::string reply;
  std::string error;
  EXPECT_FALSE(AskKestro(data.settings, "Q1USR", "Q1ABC", &reply, &error, 300));
  EXPECT_EQ(error, "kestro ran past 300 ms and was killed");
  const pid_t child = std::stoi(ReadFile(data.dir.File("child")));
  // A killed process still answers signal 0 until its new parent has reaped it, so this waits up
  // to 200 times 10 ms.
  for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) ::usleep(10000);
  EXPECT_NE(::kill(child, 0), 0) << "the wrapper's child outlived the time-out";
  ::usleep(1200 * 1000);
  // The pause of 1.2 seconds is longer than the child's sleep of one second, so a survivor would
  // have written the file by now.
  EXPECT_FALSE(testing::PathExists(data.dir.File("late")));
}

TEST(AskKestro, SamApiFromTheSettingsReplacesTheEnvironments) {
  DataDir data;
  // PATH is printed as well, to show that the rest of the environment is passed on unchanged.
  data.Script(
      "name=${1#@}\nprintf '%s|%s|%s' \"${SAMAPI-unset}\" \"$SAMAPI_DIR\" \"$PATH\" > "
      "\"$name.OUT\"\n");
  ::setenv("SAMAPI", "&H98", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  struct Case {
    std::string samapi;
    std::string samapiDir;
    std::string seen;
  };
  // An empty setting keeps the inherited value and a filled one replaces it; the last row shows
  // that the two variables are treated separately.
  const Case cases[] = {
      {"", "", "&H98|" + data.dir.path + "/no-sam|/usr/bin:/bin"},
      {"150", "/run/other", "150|/run/other|/usr/bin:/bin"},
      {"", "/run/other", "&H98|/run/other|/usr/bin:/bin"},
  };
  for (const Case& c : cases) {
    data.settings.samapi = c.samapi;
    data.settings.samapiDir = c.samapiDir;
    std::string reply;
    std::string error;
    ASSERT_TRUE(AskKestro(data.settings, "Q1USR", "Q1ABC", &reply, &error)) << error;
    EXPECT_EQ(reply, c.seen);
  }
  ::unsetenv("SAMAPI");
}

TEST(AskKestro, NoReplyFile) {
  DataDir data;
  // The script ends normally, but AskKestro judges by the reply file and not by the exit status.
  data.Script("echo 'something went wrong'\n");
  std::string reply;
  std::string error;
  EXPECT_FALSE(AskKestro(data.settings, "Q1USR", "Q1ABC", &reply, &error));
  EXPECT_EQ(error, "kestro gave no reply: something went wrong");
}

// Only a reply that this run's kestro made for its user alone is taken:
// anything else under the reply's name, which another user of the shared
// data directory may have planted or put in its place, is refused and
// nothing of it reaches the user.
TEST(AskKestro, AReplyThatIsNotKestrosOwnIsRefused) {
  struct Case {
    const char* what;
    std::string script;  // leaves something under the reply's name
    std::string reason;
    bool needsRoot = false;
  };
  // Shell text, not a path: each script expands it to its own reply's name.
  const std::string reply = "\"${1#@}.OUT\"";
  // The script's umask would make the replies private, so these rows widen the mode on purpose.
  // The dangling link must be named as a link, not reported as a missing reply, and the hard link
  // leaves the file with two names.
  const Case cases[] = {
      {"readable by all", "umask 022\necho PLANTED > " + reply + "\n",
       "open to its group or others"},
      {"writable by the group", "echo PLANTED > " + reply + "\nchmod 0620 " + reply + "\n",
       "open to its group or others"},
      {"readable by others", "echo PLANTED > " + reply + "\nchmod 0604 " + reply + "\n",
       "open to its group or others"},
      {"a symbolic link", "echo PLANTED > planted\nln -s planted " + reply + "\n",
       "a symbolic link"},
      {"a dangling link", "ln -s planted " + reply + "\n", "a symbolic link"},
      {"a hard link", "echo PLANTED > planted\nln planted " + reply + "\n",
       "a file with another name (a hard link)"},
      // Opened without waiting for a writer that never comes.
      {"a FIFO", "mkfifo " + reply + "\n", "not an ordinary file"},
      {"a directory", "mkdir " + reply + "\n", "not an ordinary file"},
      {"another user's", "echo PLANTED > " + reply + "\nchown 4321 " + reply + "\n",
       "another user's file", true},
  };
  for (const Case& c : cases) {
    // Giving a file to another user takes root's rights, so this row is skipped otherwise.
    if (c.needsRoot && ::geteuid() != 0) {
      std::printf("skipped \"%s\": needs root\n", c.what);
      continue;
    }
    // A new directory for each row, so that a "planted" file left by one cannot disturb the next.
    DataDir data;
    data.Script(c.script);
    std::string got;
    std::string error;
    EXPECT_FALSE(AskKestro(data.settings, "Q1USR", "Q1ABC", &got, &error)) << c.what;
    EXPECT_EQ(got.find("PLANTED"), std::string::npos) << c.what;
    // The name between "KW" and ".OUT" differs on each run, so only the two ends of the message
    // are compared, and the length check makes sure that something stands between them.
    const std::string start = "reply file " + data.dir.path + "/KW";
    const std::string end = ".OUT refused: " + c.reason;
    EXPECT_EQ(error.compare(0, start.size(), start), 0) << c.what << ": " << error;
    EXPECT_GT(error.size(), start.size() + end.size()) << c.what << ": " << error;
    // The smaller of the two sizes keeps the subtraction from wrapping round when the error is
    // shorter than the expected end.
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), end.size())), end)
        << c.what << ": " << error;
  }
}

TEST(RunCapture, OutputStatusAndTimeOut) {
  std::string out;
  std::string error;
  ASSERT_TRUE(RunCapture({"/bin/echo", "a b"}, 100, 2000, &out, &error)) << error;
  EXPECT_EQ(out, "a b\n");
  // Fails by its exit status and prints nothing, so no output line follows the message.
  EXPECT_FALSE(RunCapture({"/bin/false"}, 100, 2000, &out, &error));
  EXPECT_EQ(error, "/bin/false failed");
  EXPECT_FALSE(RunCapture({"/bin/sleep", "5"}, 100, 200, &out, &error));
  EXPECT_EQ(error, "/bin/sleep ran past 200 ms and was killed");
  // Bytes past the limit are read and dropped, so the child can finish and the call still succeeds
  // with the first four.
  ASSERT_TRUE(RunCapture({"/bin/echo", "0123456789"}, 4, 2000, &out, &error));
  EXPECT_EQ(out, "0123");
}

}  // namespace
}  // namespace kestro::adapter
