#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/adapter_testing.h"
#include "testing/testing.h"

namespace {

using kestro::testing::ReadFile;
using kestro::testing::TempDir;
using kestro::testing::WriteFile;

using kestro::testing::Captured;
using kestro::testing::RunCaptured;
using Output = Captured;

// A Kestro data directory with the sample files.
struct Data {
  Data() { kestro::testing::MakeDataDir(dir.path); }
  std::string Conf(const std::string& host) const {
    return "# test\nworkdir = " + dir.path + "\nkestro = " + kestro::testing::KestroBinary() +
           "\nhost = " + host + "\n";
  }
  TempDir dir;
};

const char kFound[] =
    "Wpage data\r\n==========\r\nCall     = Q1ABC\r\nName     = Ann\r\n"
    "Home BBS = Q1BBS.#QX.QQ.NOAM\r\nZipcode  = 99901\r\nLocation = Sampleville QX\r\n"
    "Updated  = 940312\r\nExpires  = 950312\r\n\r\nSysop note\r\n";

// FBB: its argument vector, its environment passed on.
Output RunFbb(const Data& data, const std::vector<std::string>& words, const std::string& conf) {
  std::vector<std::string> argv = {KESTRO_PG_BINARY, "Q1USR-0", "0", "3616", "0"};
  argv.insert(argv.end(), words.begin(), words.end());
  return RunCaptured(
      argv,
      {"KESTRO_PG_CONF=" + conf, "SAMAPI_DIR=" + data.dir.File("no-sam"), "PATH=/usr/bin:/bin"},
      data.dir.File("help"), 10000);
}

TEST(KestroPgFbb, Replies) {
  Data data;
  WriteFile(data.dir.File("k.conf"), data.Conf("fbb"));
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      {{"Q1ABC"}, kFound},
      {{"q1abc\r"}, kFound},
      {{"Q$I9Z"}, "Sorry, Q1USR, no Wpage data on file for Q$$I9Z\r\n\r\nSysop note\r\n"},
      {{}, "*** What ?\r\nWP ? for help\r\n"},
      {{"Q1\x1b", "x"}, "*** What ?\r\nWP ? for help\r\n"},
  };
  for (const Case& c : cases) {
    const Output out = RunFbb(data, c.words, data.dir.File("k.conf"));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, "");
  }
  EXPECT_EQ(kestro::testing::ListDirectory(data.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "help", "k.conf", "wp"}));
}

TEST(KestroPgFbb, MissingOrBrokenSettingsTellBoth) {
  Data data;
  const Output missing = RunFbb(data, {"Q1ABC"}, data.dir.File("none.conf"));
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "WP service not configured, tell the sysop\r\n");
  EXPECT_EQ(missing.err, "kestro-pg: " + data.dir.File("none.conf") +
                             ": cannot read: No such file or directory\n");
  WriteFile(data.dir.File("k.conf"), "workdir = " + data.dir.path + "\nhost = dos\n");
  const Output broken = RunFbb(data, {"Q1ABC"}, data.dir.File("k.conf"));
  EXPECT_EQ(broken.out, "WP service not configured, tell the sysop\r\n");
  EXPECT_EQ(broken.err,
            "kestro-pg: " + data.dir.File("k.conf") + ": line 2: host must be fbb or linbpq\n");
}

TEST(KestroPgFbb, KestroFailureTellsBoth) {
  Data data;
  ::unlink(data.dir.File("KESTRO.CFG").c_str());
  WriteFile(data.dir.File("k.conf"), data.Conf("fbb"));
  const Output out = RunFbb(data, {"Q1ABC"}, data.dir.File("k.conf"));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "WP service not available, tell the sysop\r\n");
  EXPECT_EQ(out.err,
            "kestro-pg: kestro gave no reply: *** Kestro ERROR *** Bad or missing setup file, "
            "have you edited KESTRO.CFG ?\n");
}

TEST(KestroPgFbb, KestroBesideItByDefault) {
  Data data;
  WriteFile(data.dir.File("k.conf"), "workdir = " + data.dir.path + "\n");
  const Output out = RunFbb(data, {"Q1ABC"}, data.dir.File("k.conf"));
  // The build puts kestro-pg in its own folder, without kestro beside it.
  const std::string pg = KESTRO_PG_BINARY;
  EXPECT_EQ(out.out, "WP service not available, tell the sysop\r\n");
  EXPECT_EQ(out.err, "kestro-pg: cannot start " + pg.substr(0, pg.rfind('/')) +
                         "/kestro: No such file or directory\n");
}

TEST(KestroPg, HelpAndVersion) {
  const Output help = RunCaptured({KESTRO_PG_BINARY, "--help"}, {}, "/", 5000);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\n--help "), std::string::npos);
  const Output version = RunCaptured({KESTRO_PG_BINARY, "--version"}, {}, "/", 5000);
  EXPECT_EQ(version.out, "kestro-pg " KESTRO_VERSION " (Kestro)\n");
  const Output usage = RunCaptured({KESTRO_PG_BINARY}, {}, "/", 5000);
  EXPECT_EQ(usage.status, 2);
}

// LinBPQ as its sources describe it: `/bin/sh -c "PATH CALL INDEX 0 0
// INPUT"` with an empty environment, in LinBPQ's own directory (here /),
// the input cut at ";" and at 80 bytes with CR removed, standard output and
// error both to the user, killed after 5 s; the telnet side turns CR into
// CR LF.
struct LinBpq {
  static Output Run(const std::string& call, const std::string& line) {
    std::string input;
    for (const char c : line.substr(0, line.find(';'))) {
      if (c != '\r') input += c;
    }
    input = input.substr(0, 80);
    const std::string command =
        std::string(KESTRO_PG_STANDIN_BINARY) + " " + call + " 0 0 0 " + input;
    Output out = RunCaptured({"/bin/sh", "-c", command}, {}, "/", 5000, true);
    return out;
  }
  static std::string Telnet(const std::string& bytes) {
    std::string shown;
    for (const char c : bytes) {
      shown += c;
      if (c == '\r') shown += '\n';
    }
    return shown;
  }
};

TEST(KestroPgLinBpq, StandInRuns) {
  Data data;
  const std::string conf = KESTRO_PG_STANDIN_CONF;
  kestro::testing::MakeDirectory(conf.substr(0, conf.rfind('/')));
  WriteFile(conf, data.Conf("linbpq"));
  struct Case {
    std::string line;
    std::string shown;
  };
  const Case cases[] = {
      {"Q1ABC\r", kFound},
      {"q1abc;touch /tmp/x", kFound},
      {"Q9ZZZ", "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nSysop note\r\n"},
      {"", "*** What ?\r\nWP ? for help\r\n"},
  };
  for (const Case& c : cases) {
    const Output out = LinBpq::Run("Q1USR", c.line);
    EXPECT_EQ(out.status, 0) << c.line;
    EXPECT_LT(out.seconds, 2.0) << c.line;
    EXPECT_EQ(out.out.find('\n'), std::string::npos) << "lines must end in CR alone";
    EXPECT_EQ(LinBpq::Telnet(out.out), c.shown) << c.line;
  }
  const Output info = LinBpq::Run("Q1USR", "I");
  EXPECT_NE(LinBpq::Telnet(info.out).find("Your sysop  has provided this Vantor server"),
            std::string::npos)
      << info.out;
  ::unlink(conf.c_str());
}

TEST(KestroPgLinBpq, NoSettingsUnderAnEmptyEnvironment) {
  const std::string conf = KESTRO_PG_STANDIN_CONF;
  ::unlink(conf.c_str());
  const Output out = LinBpq::Run("Q1USR", "Q1ABC");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "kestro-pg: " + conf +
                         ": cannot read: No such file or directory\n"
                         "WP service not configured, tell the sysop\r\n");
}

}  // namespace
