// Fails every file and socket operation of whole runs, one at a time, and
// checks that each run still ends cleanly: exit status 0 in good time, at
// most one well-formed ERROR.LOG entry with the mapped number, and a reply
// that holds exactly what was written before the failure.
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "kestro/errors/errors.h"
#include "platform/fault_injection.h"
#include "testing/sam_standin.h"
#include "testing/testing.h"

namespace kestro {
namespace {

using testing::ReadFile;
using testing::WriteFile;

struct Sweep {
  std::string name;
  std::vector<std::string> args;
  std::string reply;   // the reply file's name
  bool socket = true;  // the run speaks to SAM over the socket
};

TEST(FaultPlans, ParseKestrosKinds) {
  struct Case {
    const char* text;
    bool ok;
    PlatformFault kind;
    int nth;
    int code;
  };
  const Case cases[] = {
      {"open:1:2", true, PlatformFault::kOpen, 1, 2},
      {"read:7:5", true, PlatformFault::kRead, 7, 5},
      {"write:2:28", true, PlatformFault::kWrite, 2, 28},
      {"close:3:5", true, PlatformFault::kClose, 3, 5},
      {"socket:12:111", true, PlatformFault::kSocket, 12, 111},
      {"socket:0:111", false, PlatformFault::kCount, 0, 0},
      {"socket:1:0", false, PlatformFault::kCount, 0, 0},
      {"socket:1", false, PlatformFault::kCount, 0, 0},
      {"socket:1:111x", false, PlatformFault::kCount, 0, 0},
      {"socket:1234567890:111", false, PlatformFault::kCount, 0, 0},
      {"query:1:10", false, PlatformFault::kCount, 0, 0},
      {"database-open:1:14", false, PlatformFault::kCount, 0, 0},
      {"", false, PlatformFault::kCount, 0, 0},
  };
  for (const Case& c : cases) {
    FaultPlan<PlatformFault> plan;
    EXPECT_EQ(ParseFaultPlan(c.text, &plan), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(plan.kind, PlatformFault::kCount) << c.text;
      continue;
    }
    EXPECT_EQ(plan.kind, c.kind) << c.text;
    EXPECT_EQ(plan.nth, c.nth) << c.text;
    EXPECT_EQ(plan.code, c.code) << c.text;
    EXPECT_EQ(std::string(c.text).rfind(std::string(FaultKindName(plan.kind)) + ":", 0), 0u)
        << c.text;
  }
}

// The errno each kind fails with.
int ErrnoFor(PlatformFault kind) {
  switch (kind) {
    case PlatformFault::kOpen:
      return EACCES;
    case PlatformFault::kRead:
      return EIO;
    case PlatformFault::kWrite:
      return ENOSPC;
    case PlatformFault::kClose:
      return EIO;
    default:
      return ECONNRESET;
  }
}

bool LinesEndInCrLf(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

// Checks that `log` is exactly one entry for `number`.
void ExpectOneEntry(const std::string& log, int number) {
  const std::string head = "*** Kestro *** Execution error # " + std::to_string(number) + "\r\n" +
                           ErrorText(number) + "\r\n\r\n";
  const std::string rule = std::string(66, '-') + "\r\n";
  ASSERT_EQ(log.compare(0, head.size(), head), 0) << log;
  std::string rest = log.substr(head.size());
  if (rest.compare(0, 17, "Last file opened ") == 0) rest.erase(0, rest.find("\r\n") + 2);
  EXPECT_EQ(rest, rule) << log;
}

class FaultSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeDirectory(dir_.File("help"));
    testing::MakeDirectory(dir_.File("wp"));
    WriteFile(dir_.File("KESTRO.CFG"), "help/\r\nwp/\r\nN\r\nSysop note\r\n");
    WriteFile(dir_.File("help/KESTRO.REP"), "Help line one\r\nHelp line two\r\n");
    WriteFile(dir_.File("wp/1C.WP"),
              "C~Q1ABC Q~Q1BBS.#QX O~940312 E~950312 N~Ann Z~99901 L~Sampleville QX\r\n");

    testing::SamStandInTable table;
    testing::SamStandInRecord user;
    user.call = "Q1USR";
    user.firstName = "ALICE";
    user.lastName = "USER";
    table.records["Q1USR"] = testing::SamRecordReply(user);
    testing::SamStandInRecord call;
    call.call = "Q1ABC";
    call.firstName = "ANN";
    call.lastName = "SAMPLE";
    call.address = "1 TEST ROAD";
    call.city = "SAMPLEVILLE";
    call.stateCode = "QX";
    call.zip = "99901";
    call.expiryDay = 40;
    call.expiryYear = 96;
    table.records["Q1ABC"] = testing::SamRecordReply(call);
    table.counties["99901"] = {0, "EXAMPLE"};
    table.oldCalls["Q1ABC"] = "Q1OLD";
    sam_.SetTable(table);
    samTable_ = table;
  }

  // Puts the stand-in's data into an answer table beside its socket, so
  // that runs read SAM answers in process.
  void UseAnswerTable() { testing::WriteSamAnswerTable(sam_.dir + "/samapi-99.table", samTable_); }

  testing::RunResult RunWith(const Sweep& sweep, const std::string& fault) {
    ::unlink(dir_.File("ERROR.LOG").c_str());
    testing::RunOptions options;
    options.binary = testing::KestroFaultsBinary();
    options.env = sam_.Env();
    options.env.push_back({"KESTRO_FAULT_COUNTS", dir_.File("counts")});
    if (!fault.empty()) options.env.push_back({"KESTRO_FAULT", fault});
    return testing::Run(dir_.path, sweep.args, options);
  }

  std::map<std::string, int> Counts() {
    std::map<std::string, int> counts;
    const std::string text = ReadFile(dir_.File("counts"));
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t end = text.find('\n', pos);
      const std::string line = text.substr(pos, end - pos);
      const std::size_t blank = line.find(' ');
      counts[line.substr(0, blank)] = std::stoi(line.substr(blank + 1));
      pos = end + 1;
    }
    return counts;
  }

  void RunSweep(const Sweep& sweep) {
    const testing::RunResult good = RunWith(sweep, "");
    ASSERT_EQ(good.exitStatus, 0);
    const std::string goodReply = ReadFile(dir_.File(sweep.reply));
    ASSERT_FALSE(goodReply.empty());
    ASSERT_FALSE(testing::PathExists(dir_.File("ERROR.LOG")));
    const std::map<std::string, int> counts = Counts();
    int runs = 0;
    for (int k = 0; k < static_cast<int>(PlatformFault::kCount); ++k) {
      const auto kind = static_cast<PlatformFault>(k);
      const int total = counts.at(FaultKindName(kind));
      if (kind == PlatformFault::kSocket && !sweep.socket) {
        EXPECT_EQ(total, 0) << sweep.name << " reached the socket";
        continue;
      }
      EXPECT_GT(total, 0) << sweep.name << " has no " << FaultKindName(kind) << " operation";
      for (int n = 1; n <= total; ++n) {
        const std::string fault = std::string(FaultKindName(kind)) + ":" + std::to_string(n) + ":" +
                                  std::to_string(ErrnoFor(kind));
        SCOPED_TRACE(sweep.name + " " + fault);
        const testing::RunResult r = RunWith(sweep, fault);
        ++runs;
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_LT(r.seconds, 5.0);
        const std::string log =
            testing::PathExists(dir_.File("ERROR.LOG")) ? ReadFile(dir_.File("ERROR.LOG")) : "";
        const bool replied = testing::PathExists(dir_.File(sweep.reply));
        const std::string reply = replied ? ReadFile(dir_.File(sweep.reply)) : "";
        if (!log.empty()) {
          ASSERT_NE(kind, PlatformFault::kSocket) << "a SAM failure reached the log";
          ExpectOneEntry(log, ErrorNumberForErrno(ErrnoFor(kind)));
          EXPECT_EQ(goodReply.compare(0, reply.size(), reply), 0)
              << "reply is not what was written before the failure:\n"
              << reply;
        } else {
          // Handled where it happened (lookup, SAM) or in the log itself.
          EXPECT_TRUE(replied);
          EXPECT_TRUE(LinesEndInCrLf(reply)) << reply;
        }
      }
    }
    EXPECT_GT(runs, 10);
  }

  testing::TempDir dir_;
  testing::SamStandIn sam_;
  testing::SamStandInTable samTable_;
};

TEST_F(FaultSweep, CallSignRunWithSam) {
  RunSweep({"call sign", {"@R17", "<Q1USR>", "*Q1ABC"}, "R17.OUT"});
}

// The stand-in keeps the connection, as samd does: every exchange of the
// run goes over one connection, and a failure closes it for the next
// exchange to connect afresh.
TEST_F(FaultSweep, CallSignRunOnOneConnection) {
  sam_.KeepConnections(true);
  const testing::RunResult r = RunWith({"kept", {"@R17", "<Q1USR>", "*Q1ABC"}, "R17.OUT"}, "");
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_EQ(sam_.Connections(), 1);
  RunSweep({"call sign on one connection", {"@R17", "<Q1USR>", "*Q1ABC"}, "R17.OUT"});
}

// SAM answers read in process from the answer table: a failed open of the
// table falls back to the socket, a failed read leaves the run without
// those answers, and neither reaches the log.
TEST_F(FaultSweep, CallSignRunWithTheAnswerTable) {
  UseAnswerTable();
  const testing::RunResult r = RunWith({"table", {"@R17", "<Q1USR>", "*Q1ABC"}, "R17.OUT"}, "");
  ASSERT_EQ(r.exitStatus, 0);
  EXPECT_NE(ReadFile(dir_.File("R17.OUT")).find("Old call = Q1OLD"), std::string::npos)
      << ReadFile(dir_.File("R17.OUT"));
  EXPECT_EQ(Counts().at("socket"), 0);
  RunSweep({"call sign from the table", {"@R17", "<Q1USR>", "*Q1ABC"}, "R17.OUT", false});
}

TEST_F(FaultSweep, InformationReply) {
  RunSweep({"info", {"@R17", "<Q1USR>", "*INFO"}, "R17.OUT"});
}

TEST_F(FaultSweep, HelpReply) { RunSweep({"help", {"@R17", "<Q1USR>", "*HELP"}, "R17.OUT"}); }

}  // namespace
}  // namespace kestro
