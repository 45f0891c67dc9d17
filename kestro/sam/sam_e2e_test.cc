// End-to-end runs of the built kestro against the SAM stand-in, started the
// way a BBS starts it.
#include <sys/stat.h>

#include <cerrno>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/sam/sam_client.h"
#include "kestro/state.h"
#include "platform/platform.h"
#include "testing/sam_standin.h"
#include "testing/testing.h"

namespace kestro {
namespace {

using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::SamCountyAnswer;
using testing::SamFrame;
using testing::SamMisbehaviour;
using testing::SampleSamRecord;
using testing::SamRecordReply;
using testing::SamStandIn;
using testing::SamStandInRecord;
using testing::SamStandInTable;
using testing::WriteFile;

// The not-found answer shows this text whole, while the information reply shows only its JAN1994
// part.
const std::string kEdition = "ED 1JAN1994";
const std::string kUpdated = "This call has been updated and the current data is:";

std::string Pad(const std::string& text, std::size_t width) {
  std::string padded = text;
  // Text longer than the width would be cut, so the values passed here have to fit their column.
  padded.resize(width, ' ');
  return padded;
}

// A value in the 28-character left column.
std::string Fit(const std::string& value) { return Pad(value, 28); }

// The left column is 39 wide: a label such as "Call     = " takes 11 characters and its value 28.
// Rows with SAM data alone start with this blank stretch.
const std::string kLeft39(39, ' ');

// The birth text "45" gets the century by today's short year.
std::string Born45() {
  // With 2024 as the current year, 45 is not below 24, so the century is 20 - 1 and the text is
  // 1945. From 2046 on it would be 2045, which is why the expected text is worked out at run time.
  const int year = LinuxPlatform().currentYear();
  return std::to_string(45 < year % 100 ? year / 100 : year / 100 - 1) + "45";
}

// The record of the calling user, whose first name comes back in the replies as "Alice". Without
// this record the replies use the call sign instead.
SamStandInRecord User() {
  SamStandInRecord r;
  r.call = "Q1USR";
  r.firstName = "ALICE";
  r.lastName = "JONES";
  return r;
}

// The two-column answer for K1ABC with the Smith record and every feature.
std::string K1abcTwoColumns(const std::string& oldCallCell) {
  // The Home BBS row is padded to 39 as a whole because its label is part of the padded text; the
  // other rows pad the value alone. The Born row must stay last, since
  // RecordWithoutBirthYearHasNoBornRow cuts the text there. The blank line and the closing line
  // are left to the caller.
  return "Wpage data" + std::string(29, ' ') + "SAM CallSign data\r\n" +
         "==========" + std::string(29, ' ') + "=================\r\n" +
         "Call     = " + Fit("K1ABC") + oldCallCell + "\r\n" + "Name     = " + Fit("John") +
         "JOHN Q SMITH \r\n" + Pad("Home BBS = K1BBS.#NE.NOAM", 39) + "{ SUFFOLK  County }\r\n" +
         "Zipcode  = " + Fit("02134") + "02134 \r\n" + "Location = " + Fit("Boston MA") +
         "12 MAIN ST BOSTON MA \r\n" + "Updated  = " + Fit("940312") +
         "First on = July 19, 1985\r\n" + "Expires  = " + Fit("950312") +
         "Expires  = April 10, 1997\r\n" + kLeft39 + "Class    = General\r\n" + kLeft39 +
         "Born     = February 14, " + Born45() + "\r\n";
}

std::string WpAnswer(const std::string& call, const std::string& name) {
  // The single-column answer, expected when no SAM record is at hand. Everything but the call and
  // the name is fixed, because the two White Pages entries written by SetUp agree in all other
  // fields.
  return "Wpage data\r\n==========\r\nCall     = " + call + "\r\nName     = " + name +
         "\r\nHome BBS = K1BBS.#NE.NOAM\r\nZipcode  = 02134\r\n"
         "Location = Boston MA\r\nUpdated  = 940312\r\nExpires  = 950312\r\n";
}

// Lines of a reply, without their CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    // Text after the last CR LF becomes a line of its own, but a CR LF at the very end adds no
    // empty line. "a", CR LF, CR LF, "b" gives three entries, the middle one empty.
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class SamEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeDirectory(dir_.File("wp"));
    // Only K1ABC and K1NEW get White Pages entries. K1XYZ has a SAM record but no entry here,
    // which is what leads to the not-found answer with the SAM block.
    WriteFile(dir_.File("wp/1C.WP"),
              "C~K1ABC Q~K1BBS.#NE.NOAM O~940312 E~950312 N~John Z~02134 "
              "L~Boston MA\r\n");
    WriteFile(dir_.File("wp/2W.WP"),
              "C~K1NEW Q~K1BBS.#NE.NOAM O~940312 E~950312 N~Jack Z~02134 "
              "L~Boston MA\r\n");
    // "Have fun" is the closing line that the tests look for at the end of the replies, and wp/ is
    // the directory filled just above.
    WriteFile(dir_.File("KESTRO.CFG"), " \r\nwp/\r\nN\r\nHave fun\r\n");

    table_.edition = kEdition;
    table_.featureByte = 0x0F;
    table_.records["Q1USR"] = SamRecordReply(User());
    table_.records["K1ABC"] = SamRecordReply(SampleSamRecord("K1ABC"));
    table_.records["K1XYZ"] = SamRecordReply(SampleSamRecord("K1XYZ"));
    table_.records["K1NEW"] = SamRecordReply(SampleSamRecord("K1NEW"));
    // Counties are keyed by zip code, so this one entry serves the sample records, whose zip code
    // is 02134.
    table_.counties["02134"] = SamCountyAnswer{0, "SUFFOLK"};
    // K1ABC alone has an old call. For another call the two-column answer shows the call itself in
    // that cell.
    table_.oldCalls["K1ABC"] = "WA1OLD";
    sam_.SetTable(table_);
  }

  void Use(const SamStandInTable& t) { sam_.SetTable(t); }

  RunOptions Options(const std::string& samapi = "") const {
    RunOptions options;
    options.env = sam_.Env();
    // An empty argument leaves SAMAPI unset, so a test that needs it set to an empty string has to
    // add the variable itself.
    if (!samapi.empty()) options.env.push_back({"SAMAPI", samapi});
    return options;
  }

  // Runs kestro and returns the reply file; every run must end normally
  // and quietly.
  std::string Reply(const std::string& request, const RunOptions& options) {
    // The user's call goes in as lower case, yet the daemon is asked for Q1USR. The R17 in the
    // first argument also names the reply file read below, R17.OUT.
    last_ = testing::Run(dir_.path, {"@R17", "<q1usr>", "*" + request}, options);
    EXPECT_FALSE(last_.timedOut);
    EXPECT_EQ(last_.exitStatus, 0);
    EXPECT_EQ(last_.screen, "");
    EXPECT_FALSE(testing::PathExists(dir_.File("ERROR.LOG")));
    return ReadFile(dir_.File("R17.OUT"));
  }
  std::string Reply(const std::string& request) { return Reply(request, Options()); }

  testing::TempDir dir_;
  SamStandIn sam_;
  SamStandInTable table_;
  RunResult last_;
};

TEST_F(SamEndToEndTest, TwoColumnAnswer) {
  EXPECT_EQ(Reply("K1ABC"), K1abcTwoColumns("Old call = WA1OLD") + "\r\nHave fun\r\n");
  // The -1 stands for the presence check. 0x04 comes twice, first for the user's record and then
  // for the requested call. 0x17 asks for a changed call, 0x15 for the county and 0x18 for the old
  // call.
  EXPECT_EQ(sam_.Functions(),
            (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x17, 0x04, 0x15, 0x18}));
  const std::vector<SamFrame> frames = sam_.Frames();
  ASSERT_EQ(frames.size(), 9u);
  // The high byte of AX is the multiplex id, 0x99 here. The low byte is 0 for the presence check
  // and 1 for all the requests after it.
  EXPECT_EQ(frames[0].ax, 0x9900);
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].ax, 0x9901) << i;
  EXPECT_EQ(frames[2].request, SamCallLookupRequest("Q1USR"));
  EXPECT_EQ(frames[5].request, SamCallChangeRequest("K1ABC"));
  EXPECT_EQ(frames[6].request, SamCallLookupRequest("K1ABC"));
  EXPECT_EQ(frames[7].request, SamCountyRequest("02134"));
  EXPECT_EQ(frames[8].request, SamOldCallRequest("K1ABC"));
  // The 0x16 request goes out with its buffer still holding the answer to 0x02, so clearing the
  // buffer between these two exchanges would fail here.
  EXPECT_EQ(frames[4].buffer, frames[3].answer);
}

// The same SAM data as an answer table beside the socket: every reply is
// the same to the byte, and no exchange reaches the socket.
TEST_F(SamEndToEndTest, TheAnswerTableGivesTheSameReplies) {
  // These edits widen the comparison: two edit marks, a record of class C and a changed call,
  // besides the plain records from SetUp.
  SamStandInRecord edited = SampleSamRecord("K1XYZ");
  edited.editMark = 1;
  SamStandInRecord club = SampleSamRecord("K1CLB");
  club.licenceClass = 'C';
  SamStandInRecord added = SampleSamRecord("K1ADD");
  added.editMark = 3;
  table_.records["K1XYZ"] = SamRecordReply(edited);
  table_.records["K1CLB"] = SamRecordReply(club);
  table_.records["K1ADD"] = SamRecordReply(added);
  table_.newCalls["K1OLD"] = "K1NEW";
  Use(table_);
  // The list also takes in a lower-case call, a call with no data, the information request and two
  // short requests, so that more than the two-column layout is compared.
  const std::string requests[] = {"K1ABC", "k1xyz", "K1NEW", "K1OLD", "K1CLB",
                                  "K1ADD", "Q9ZZZ", "INFO",  "ABC",   "?"};
  std::vector<std::string> fromSocket;
  for (const std::string& request : requests) fromSocket.push_back(Reply(request));
  // The count is taken before the table file exists. If it is the same after the second round,
  // none of those runs used the socket.
  const int connections = sam_.Connections();
  // With no connections in the first round, the equality check at the end would prove nothing.
  ASSERT_GT(connections, 0);
  testing::WriteSamAnswerTable(sam_.dir + "/samapi-99.table", table_);
  for (std::size_t i = 0; i < std::size(requests); ++i)
    EXPECT_EQ(Reply(requests[i]), fromSocket[i]) << requests[i];
  EXPECT_EQ(sam_.Connections(), connections);
  // Matching replies could both lack the special cases, so two are checked for their notices:
  // entry 3 is K1OLD, the changed call, and entry 1 is the edited k1xyz.
  EXPECT_NE(fromSocket[3].find(kUpdated), std::string::npos) << fromSocket[3];
  EXPECT_NE(fromSocket[1].find("This call's data has been edited at this BBS"), std::string::npos)
      << fromSocket[1];
}

TEST_F(SamEndToEndTest, EditMarksCloseTheTwoColumnAnswer) {
  // Mark 1 keeps all the rows and adds a notice. Mark 3 drops the county, old call, first-on, SAM
  // expiry and birth rows and has a notice of its own.
  SamStandInRecord r = SampleSamRecord("K1ABC");
  r.editMark = 1;
  table_.records["K1ABC"] = SamRecordReply(r);
  Use(table_);
  EXPECT_EQ(Reply("K1ABC"), K1abcTwoColumns("Old call = WA1OLD") +
                                "\r\nThe SAM CallSign data has been edited at this BBS\r\n"
                                "\r\nHave fun\r\n");
  r.editMark = 3;
  table_.records["K1ABC"] = SamRecordReply(r);
  Use(table_);
  // Drops the frames of the first run, so that the function list below covers the second run
  // alone.
  sam_.ClearFrames();
  const std::string reply = Reply("K1ABC");
  EXPECT_EQ(reply, "Wpage data" + std::string(29, ' ') + "SAM CallSign data\r\n" +
                       "==========" + std::string(29, ' ') + "=================\r\n" +
                       "Call     = " + Fit("K1ABC") + "K1ABC\r\n" + "Name     = " + Fit("John") +
                       "JOHN Q SMITH \r\n" + "Home BBS = K1BBS.#NE.NOAM\r\n" + "Zipcode  = " +
                       Fit("02134") + "02134 \r\n" + "Location = " + Fit("Boston MA") +
                       "12 MAIN ST BOSTON MA \r\n" + "Updated  = " + Fit("940312") + "\r\n" +
                       "Expires  = " + Fit("950312") + "\r\n" + kLeft39 + "Class    = General\r\n" +
                       "\r\nThis call was added to the SAM CallSign database at this BBS\r\n"
                       "\r\nHave fun\r\n");
  // The list ends at the record lookup: for a record with mark 3 neither the county (0x15) nor the
  // old call (0x18) is asked for.
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x17, 0x04}));
}

TEST_F(SamEndToEndTest, RecordWithoutBirthYearHasNoBornRow) {
  SamStandInRecord r = SampleSamRecord("K1ABC");
  r.birthYear = "  ";
  table_.records["K1ABC"] = SamRecordReply(r);
  Use(table_);
  const std::string full = K1abcTwoColumns("Old call = WA1OLD");
  // The Born row is the last one, so cutting at its left padding leaves every earlier row whole.
  const std::string withoutBorn = full.substr(0, full.rfind(kLeft39 + "Born"));
  EXPECT_EQ(Reply("K1ABC"), withoutBorn + "\r\nHave fun\r\n");
}

TEST_F(SamEndToEndTest, NotFoundAnswerWithTheSamBlock) {
  table_.oldCalls.clear();
  Use(table_);
  // Without a White Pages entry the SAM data takes a single column, and the address, city and
  // county get rows of their own.
  EXPECT_EQ(Reply("K1XYZ"),
            "Sorry, Alice, no Wpage data on file for K1XYZ\r\n"
            "The following data was obtained from theED 1JAN1994SAM CallSign database\r\n"
            "SAM CallSign data\r\n"
            "=================\r\n"
            "Call     = K1XYZ\r\n"
            "Name     = JOHN Q SMITH \r\n"
            "Address  = 12 MAIN ST \r\n"
            "City     = BOSTON MA 02134 \r\n"
            "County   = SUFFOLK \r\n"
            "Class    = General\r\n"
            "Born     = February 14, " +
                Born45() +
                "\r\n"
                "First on = July 19, 1985\r\n"
                "Expires  = April 10, 1997\r\n"
                "\r\n"
                "\r\n"
                "Have fun\r\n");
}

TEST_F(SamEndToEndTest, NotFoundAndUnknownToSam) {
  EXPECT_EQ(Reply("K1QQQ"), "Sorry, Alice, no Wpage data on file for K1QQQ\r\n\r\nHave fun\r\n");
  // The lookup with 0x04 finds no record, so the county and old-call requests that would follow it
  // are not sent.
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x17, 0x04}));
}

TEST_F(SamEndToEndTest, ChangedCallWithTheOldCallFound) {
  table_.newCalls["K1ABC"] = "K1NEW";
  table_.oldCalls["K1NEW"] = "K1ABC";
  Use(table_);
  const std::string reply = Reply("K1ABC");
  const std::string newAnswer = "Wpage data" + std::string(29, ' ') + "SAM CallSign data\r\n" +
                                "==========" + std::string(29, ' ') + "=================\r\n" +
                                "Call     = " + Fit("K1NEW") + "Old call = K1ABC\r\n" +
                                "Name     = " + Fit("Jack") + "JOHN Q SMITH \r\n";
  // The compared length is the old answer, 2 for a CR LF, the notice, and 4 for the two CR LF
  // pairs after it.
  EXPECT_EQ(reply.substr(0, K1abcTwoColumns("Old call = WA1OLD").size() + 2 + kUpdated.size() + 4),
            K1abcTwoColumns("Old call = WA1OLD") + "\r\n" + kUpdated + "\r\n\r\n");
  EXPECT_NE(reply.find(kUpdated + "\r\n\r\n" + newAnswer), std::string::npos) << reply;
  // The closing line takes 12 characters: 8 for "Have fun" and a CR LF on each side.
  EXPECT_EQ(reply.substr(reply.size() - 12), "\r\nHave fun\r\n");
  // The second answer adds a lookup, a county and an old-call request for K1NEW. 0x17 is not sent
  // again, so a chain of changes is not followed past one step.
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x17, 0x04, 0x15, 0x18,
                                                0x04, 0x15, 0x18}));
  const std::vector<SamFrame> frames = sam_.Frames();
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames[9].request, SamCallLookupRequest("K1NEW"));
  EXPECT_EQ(frames[11].request, SamOldCallRequest("K1NEW"));
}

TEST_F(SamEndToEndTest, ChangedCallInTheNotFoundBlockReadsNewCall) {
  table_.newCalls["K1XYZ"] = "K1NEW";
  table_.oldCalls.clear();
  Use(table_);
  const std::string reply = Reply("K1XYZ");
  // The first line is 45 characters, its CR LF makes 47, and the T at 48 shows that the SAM block
  // follows directly.
  EXPECT_EQ(reply.substr(0, 48), "Sorry, Alice, no Wpage data on file for K1XYZ\r\nT");
  // Only the label differs from the usual block; the value is still the call that was requested.
  EXPECT_NE(reply.find("=================\r\nNew Call = K1XYZ\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\n" + kUpdated + "\r\n\r\nWpage data"), std::string::npos);
}

TEST_F(SamEndToEndTest, ChangedCallWhoseOldCallGivesNoAnswer) {
  // "K1-B" names no White Pages file: no answer and no notice.
  table_.newCalls["K1-B"] = "K1NEW";
  Use(table_);
  const std::string reply = Reply("K1-B");
  EXPECT_EQ(reply.find(kUpdated), std::string::npos);
  // The heading line is 10 + 29 + 17 = 56 characters. Finding it at the start shows that nothing
  // for K1-B comes before the answer for K1NEW.
  EXPECT_EQ(reply.substr(0, 10 + 29 + 17),
            "Wpage data" + std::string(29, ' ') + "SAM CallSign data");
  // K1NEW has no old-call entry in the table, so the right-hand cell repeats the call.
  EXPECT_NE(reply.find("Call     = " + Fit("K1NEW") + "K1NEW\r\n"), std::string::npos);
  EXPECT_EQ(sam_.Functions(),
            (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x17, 0x04, 0x15, 0x18}));
  EXPECT_EQ(sam_.Frames()[5].request, SamCallChangeRequest("K1-B"));
}

TEST_F(SamEndToEndTest, CallChangeSeenWhilePresenceCheckFailed) {
  // The presence answer carries the same AX value that was sent, which counts as no API. The user
  // and call lookups are then skipped, but 0x02, 0x16 and 0x17 still go out, so the change to
  // K1NEW is noticed and both answers show White Pages data alone.
  table_.presenceAx = 0x9900;
  table_.newCalls["K1ABC"] = "K1NEW";
  Use(table_);
  EXPECT_EQ(Reply("K1ABC"), WpAnswer("K1ABC", "John") + "\r\n" + kUpdated + "\r\n\r\n" +
                                WpAnswer("K1NEW", "Jack") + "\r\nHave fun\r\n");
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x02, 0x16, 0x17}));
}

TEST_F(SamEndToEndTest, GreetingInTheInformationReply) {
  const std::vector<std::string> lines = Lines(Reply("INFO"));
  // This has to stop the test on failure, since the lines are then read by index up to 14.
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1], "enjoyment and use, Alice");
  EXPECT_EQ(lines[12], "which is supplemented with the JAN1994 SAM CallSign database");
  EXPECT_EQ(lines[13], "Have fun");
  EXPECT_EQ(lines[14], kVersionLine);
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16}));
}

TEST_F(SamEndToEndTest, UnknownUserKeepsTheCallSign) {
  // With no record for the user there is no first name to show, and the replies fall back to the
  // call sign.
  table_.records.erase("Q1USR");
  Use(table_);
  const std::vector<std::string> lines = Lines(Reply("I"));
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[1], "enjoyment and use, Q1USR");
  EXPECT_EQ(Reply("K1QQQ"), "Sorry, Q1USR, no Wpage data on file for K1QQQ\r\n\r\nHave fun\r\n");
}

TEST_F(SamEndToEndTest, InformationReplyWithoutSam) {
  // Another presence value that counts as absent. The information reply is then 12 lines long, 3
  // fewer than with SAM, and the user's name is not looked up.
  table_.presenceAx = 0x0001;
  Use(table_);
  const std::vector<std::string> lines = Lines(Reply("INFO"));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[1], "enjoyment and use, Q1USR");
}

TEST_F(SamEndToEndTest, EmptyRequestAsksNothing) {
  Reply("");
  // Not even the presence check is sent when the request is empty.
  EXPECT_EQ(sam_.Connections(), 0);
}

TEST_F(SamEndToEndTest, SamapiSelectsTheMultiplexId) {
  SamStandIn c8(0xC8, sam_.dir);
  c8.SetTable(table_);
  struct Case {
    const char* samapi;  // nullptr: unset
    bool atC8;
  };
  // 200 is 0xC8, also accepted as &HC8 and with a fraction. 456 is 0x1C8, whose low byte is 0xC8
  // too, so it shows that a value out of range falls back to 0x99 and is not cut to a byte.
  const Case cases[] = {
      {"200", true}, {"&HC8", true},   {"200.4", true}, {"0", false},   {"abc", false},
      {"", false},   {nullptr, false}, {"-200", false}, {"456", false},
  };
  for (const Case& c : cases) {
    sam_.ClearFrames();
    c8.ClearFrames();
    RunOptions options = Options();
    if (c.samapi != nullptr) options.env.push_back({"SAMAPI", c.samapi});
    const std::string reply = Reply("I", options);
    // Both daemons answer from the same table, so the greeting shows only that one was reached;
    // the frames below tell which.
    EXPECT_NE(reply.find("enjoyment and use, Alice\r\n"), std::string::npos) << c.samapi;
    const std::vector<SamFrame> used = c.atC8 ? c8.Frames() : sam_.Frames();
    const std::vector<SamFrame> unused = c.atC8 ? sam_.Frames() : c8.Frames();
    EXPECT_TRUE(unused.empty()) << c.samapi;
    ASSERT_EQ(used.size(), 5u) << c.samapi;
    // Holds the full AX value with the id in the high byte, so that ah + 1 is the value expected
    // on the later requests.
    const std::uint16_t ah = c.atC8 ? 0xC800 : 0x9900;
    EXPECT_EQ(used[0].ax, ah) << c.samapi;
    for (std::size_t i = 1; i < used.size(); ++i) EXPECT_EQ(used[i].ax, ah + 1);
  }
}

// --- Misbehaving APIs --------------------------------------------------------

TEST_F(SamEndToEndTest, NoSocket) {
  RunOptions options;
  // The environment is built without sam_.Env(), and the directory named here holds White Pages
  // files but no socket.
  options.env = {{"SAMAPI_DIR", dir_.File("wp")}};
  EXPECT_EQ(Reply("K1ABC", options), WpAnswer("K1ABC", "John") + "\r\nHave fun\r\n");
  ::chmod(dir_.File("wp").c_str(), 0700);
  // The same reply is expected when the directory is open to its owner alone, so the outcome does
  // not hang on the mode it was created with.
  EXPECT_EQ(Reply("K1ABC", options), WpAnswer("K1ABC", "John") + "\r\nHave fun\r\n");
}

TEST_F(SamEndToEndTest, DaemonClosesWithoutAnswering) {
  sam_.SetMisbehaviour([](const SamFrame&) { return SamMisbehaviour::kCloseWithoutAnswer; });
  EXPECT_EQ(Reply("K1ABC"), WpAnswer("K1ABC", "John") + "\r\nHave fun\r\n");
  // Absent at the presence check; the features and the call change are still
  // asked and fail the same way.
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x02, 0x16}));
}

TEST_F(SamEndToEndTest, DaemonNeverAnswers) {
  sam_.SetMisbehaviour([](const SamFrame&) { return SamMisbehaviour::kNeverAnswer; });
  // A daemon that stays silent is given up after one exchange: the connection count below is 1,
  // against three requests when it closes at once. Otherwise each further request could add its
  // own wait.
  const std::string reply = Reply("K1ABC");
  EXPECT_EQ(reply, WpAnswer("K1ABC", "John") + "\r\nHave fun\r\n");
  EXPECT_LT(last_.seconds, 5.0);
  EXPECT_EQ(sam_.Connections(), 1);
}

TEST_F(SamEndToEndTest, DaemonHangsOnTheRecordRequest) {
  sam_.SetMisbehaviour([](const SamFrame& f) {
    // Function 0x04 also fetches the user's record, so the call in the request is checked to let
    // that lookup through and hang the second one.
    return f.Function() == 0x04 && f.request.find("K1ABC") != std::string::npos
               ? SamMisbehaviour::kNeverAnswer
               : SamMisbehaviour::kAnswer;
  });
  EXPECT_EQ(Reply("K1ABC"), WpAnswer("K1ABC", "John") + "\r\nHave fun\r\n");
  EXPECT_LT(last_.seconds, 5.0);
  // After the hang no county or old-call request follows, and the reply drops to the White Pages
  // data.
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x17, 0x04}));
}

TEST_F(SamEndToEndTest, DaemonAnswersShort) {
  // Each length, even 101, is too short for a valid answer. The presence check then counts as
  // failed, so 0x03 and the user lookup are missing and the reply has the 12 lines of a run
  // without SAM.
  for (std::size_t length : {0u, 1u, 2u, 50u, 101u}) {
    sam_.ClearFrames();
    sam_.SetMisbehaviour(
        [](const SamFrame& f) {
          return f.Function() == -1 || f.Function() == 0x16 ? SamMisbehaviour::kAnswerShort
                                                            : SamMisbehaviour::kAnswer;
        },
        length);
    const std::vector<std::string> lines = Lines(Reply("INFO"));
    EXPECT_EQ(lines.size(), 12u) << length;
    EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x02, 0x16})) << length;
  }
  // Short on the features only: present, but no call change is asked.
  sam_.ClearFrames();
  sam_.SetMisbehaviour(
      [](const SamFrame& f) {
        return f.Function() == 0x16 ? SamMisbehaviour::kAnswerShort : SamMisbehaviour::kAnswer;
      },
      101);
  EXPECT_EQ(Reply("K1QQQ"), "Sorry, Alice, no Wpage data on file for K1QQQ\r\n\r\nHave fun\r\n");
  // The call lookup still follows the short features answer; only 0x17 has dropped out of the
  // usual order.
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x04}));
}

TEST_F(SamEndToEndTest, UntrustedDirectory) {
  // 0770 lets the group write, 0702 lets others write and 0777 lets both. In each case the daemon
  // is not contacted and the White Pages answer stands alone.
  for (mode_t mode : {0770, 0702, 0777}) {
    ASSERT_EQ(::chmod(sam_.dir.c_str(), mode), 0);
    EXPECT_EQ(Reply("K1ABC"), WpAnswer("K1ABC", "John") + "\r\nHave fun\r\n");
    EXPECT_EQ(sam_.Connections(), 0) << std::oct << mode;
  }
  // 0755 lets group and others read but not write, and the full answer returns, which ties the
  // earlier result to the write bits.
  ASSERT_EQ(::chmod(sam_.dir.c_str(), 0755), 0);
  EXPECT_EQ(Reply("K1ABC"), K1abcTwoColumns("Old call = WA1OLD") + "\r\nHave fun\r\n");
}

TEST_F(SamEndToEndTest, SocketFaultSweep) {
  // Each socket operation of the run failed in turn: the run still ends at
  // once and quietly with an answer for the call.
  RunOptions counting = Options();
  // A run with no fault set first counts the socket operations, giving the upper limit for the
  // sweep, and must itself produce the full answer.
  counting.binary = testing::KestroFaultsBinary();
  counting.env.push_back({"KESTRO_FAULT_COUNTS", dir_.File("counts")});
  EXPECT_EQ(Reply("K1ABC", counting), K1abcTwoColumns("Old call = WA1OLD") + "\r\nHave fun\r\n");
  const std::string counts = ReadFile(dir_.File("counts"));
  const std::size_t at = counts.find("socket ");
  ASSERT_NE(at, std::string::npos) << counts;
  // The 7 skips "socket " with its space, so that stoi starts at the number.
  const int operations = std::stoi(counts.substr(at + 7));
  // This run makes 9 exchanges of 4 operations each, so a count below 36 would mean that some
  // calls escape the counting.
  EXPECT_GE(operations, 9 * 4);  // socket, connect, send, recv per exchange
  for (const int err : {EIO, EINTR, EAGAIN, ECONNRESET}) {
    for (int n = 1; n <= operations; ++n) {
      RunOptions options = Options();
      options.binary = testing::KestroFaultsBinary();
      // The value has the form socket:n:errno, with n counted from 1; socket:3:5 makes the third
      // operation fail with EIO.
      options.env.push_back(
          {"KESTRO_FAULT", "socket:" + std::to_string(n) + ":" + std::to_string(err)});
      const std::string reply = Reply("K1ABC", options);
      EXPECT_LT(last_.seconds, 5.0) << n << " " << err;
      // How much SAM data is lost depends on which operation failed, so the checks cover what the
      // one-column and two-column answers share: the heading, the Call row and the closing line.
      EXPECT_EQ(reply.substr(0, 10), "Wpage data") << n << " " << err;
      EXPECT_NE(reply.find("\r\nCall     = K1ABC"), std::string::npos) << n << " " << err;
      // A shorter reply would make size() - 12 wrap around and substr throw, so the test stops
      // here first.
      ASSERT_GE(reply.size(), 12u);
      EXPECT_EQ(reply.substr(reply.size() - 12), "\r\nHave fun\r\n") << n << " " << err;
    }
  }
}

}  // namespace
}  // namespace kestro
