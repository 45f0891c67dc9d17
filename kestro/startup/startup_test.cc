/*
 * Checks the cutting of the command line, the option text and the parsing of settings, mostly by
 * tables that pair an input with its expected result. The functions called here work on strings
 * and lines handed to them, so the tests need no KESTRO.CFG and no reply file. Each case starts
 * from a fresh ProgramState or Settings, and the failure messages carry the input in brackets or
 * as a trace.
 */
#include "kestro/startup/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro {
namespace {

struct CutCase {
  // A std::string rather than a character pointer, so that a case can hold a NUL.
  std::string tail;
  std::string reply, user, request;
};

TEST(StartupCut, CommandLineTable) {
  // The case with a NUL passes its length, 20, because the literal alone would end after 16
  // characters. Where the request stands before the name, the search for the name has already
  // walked past the "*", so the request comes out empty.
  const CutCase cases[] = {
      {"@R17 <Q1USR> *Q9ASK", "R17.OUT", "Q1USR", "Q9ASK"},
      {"x@r17 [q1usr] *help", "R17.OUT", "Q1USR", "HELP"},
      {"@ <Q1USR> *Q9ASK", "LO.OUT", "Q1USR", "Q9ASK"},
      {"@R17@X <Q1USR> *Q9ASK", "R17X.OUT", "Q1USR", "Q9ASK"},
      {"@R17 <Q1USR> *Q9ASK MORE", "R17.OUT", "Q1USR", "Q9ASK "},
      {"@R17 <Q1USR> * Q9ASK", "R17.OUT", "Q1USR", " Q9ASK"},
      {"@R17 <Q1USR> *AB*CD", "R17.OUT", "Q1USR", "ABCD"},
      {"@R17 <Q1USR> *", "R17.OUT", "Q1USR", ""},
      {"@R17 Q1USR *INFO", "R17.OUT", "", "INFO"},
      {"@R17 >X <Q1USR> *Q9ASK", "R17.OUT", "", "Q9ASK"},
      {"@R17 *Q9ASK <Q1USR>", "R17.OUT", "Q1USR", ""},
      {"<Q1USR>@R17 *Q9ASK", "R17.OUT", "", ""},
      {"R17 <Q1USR> *Q9ASK", "LO.OUT", "Q1USR", "Q9ASK"},
      // Leading blanks go; the line stops at CR, LF or NUL.
      {"   @R17 <Q1USR> *Q9ASK", "R17.OUT", "Q1USR", "Q9ASK"},
      {"@R17 <Q1USR> *Q9\rASK", "R17.OUT", "Q1USR", "Q9"},
      {"@R17 <Q1USR> *Q1AB\nXD", "R17.OUT", "Q1USR", "Q1AB"},
      {"@R17 <Q1\nUSR> *Q9ASK", "R17.OUT", "Q1", ""},
      {"@R1\n7 <Q1USR> *Q9ASK", "R1.OUT", "", ""},
      {std::string("@R17 <Q1USR> *Q9\0ASK", 20), "R17.OUT", "Q1USR", "Q9"},
      // Brackets of either kind pair; everything between is collected.
      {"@R17 <Q1 *X] *Q9ASK", "R17.OUT", "Q1 *X", "Q9ASK"},
      {"@R17 <A<B> *Q9ASK", "R17.OUT", "AB", "Q9ASK"},
      {"@R17 <Q1USR *Q9ASK", "R17.OUT", "Q1USR *Q9ASK", ""},
      // The character after "*" is always taken, even a blank or a "*".
      {"@R17 <Q> *  X", "R17.OUT", "Q", "  "},
      {"@R17 <Q> *A B C", "R17.OUT", "Q", "A "},
      // Only the first word names the reply file; tabs are not blanks.
      {"@R\t17 <Q> *X", "R\t17.OUT", "Q", "X"},
      {"", "LO.OUT", "", ""},
      {"@", "LO.OUT", "", ""},
  };
  for (const CutCase& c : cases) {
    ProgramState state;
    CutCommandLine(state, c.tail);
    EXPECT_EQ(state.ReplyFileName, c.reply) << "[" << c.tail << "]";
    EXPECT_EQ(state.UserName, c.user) << "[" << c.tail << "]";
    EXPECT_EQ(state.RequestText, c.request) << "[" << c.tail << "]";
  }
}

TEST(StartupCut, CommandLineIsUpperCasedWithTrailingBlanks) {
  ProgramState state;
  CutCommandLine(state, "  @r17 <q1usr> *q9ask  ");
  // The two leading blanks are gone and the two trailing ones stay.
  EXPECT_EQ(state.CommandLine, "@R17 <Q1USR> *Q9ASK  ");
}

// Cutting survives every prefix of a command line with all marks.
TEST(StartupCut, EveryTruncation) {
  const std::string tail = "x@r1@7 [q<1>usr] *a*b c*d <e> *f";
  // Runs from the empty tail to the whole one, so the cut falls once after every character, marks
  // included.
  for (std::size_t n = 0; n <= tail.size(); ++n) {
    ProgramState state;
    CutCommandLine(state, tail.substr(0, n));
    // Cutting copies or drops characters and adds none, so neither text can outgrow the tail.
    EXPECT_LE(state.RequestText.size(), n);
    EXPECT_LE(state.UserName.size(), n);
    // Even an empty name gives "LO.OUT", so there are at least four characters to take.
    EXPECT_EQ(state.ReplyFileName.substr(state.ReplyFileName.size() - 4), ".OUT");
  }
}

struct ConfigCase {
  std::vector<std::string> lines;
  bool ok;
  // Compared only where ok is true.
  Settings expected;
};

// Only "--help" or "--version" alone is taken as an option; anything else
// is a command tail, even when it holds those words.
TEST(StartupProgramOptions, OnlyTheWordAloneIsAnOption) {
  struct Case {
    std::vector<const char*> args;
    std::string begins;  // empty: not an option
  };
  const Case cases[] = {
      {{"--help"}, "Usage: kestro @NAME <CALL> *REQUEST\n"},
      {{"--version"}, "kestro "},
      {{}, ""},
      {{"--HELP"}, ""},
      {{"-h"}, ""},
      {{"--version "}, ""},
      {{"--help", "*"}, ""},
      {{"@R17", "--version"}, ""},
      {{"@R17 <Q1USR> *--help"}, ""},
  };
  for (const Case& c : cases) {
    // The program name counts in argc: the case without arguments passes 1, the cases with two
    // words pass 3.
    std::vector<const char*> argv = {"kestro"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string text = ProgramOptionText(static_cast<int>(argv.size()), argv.data());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    if (c.begins.empty()) {
      EXPECT_EQ(text, "");
    } else {
      // Compares the beginning alone, so neither the version number nor the rest of the help text
      // is fixed here.
      EXPECT_EQ(text.substr(0, c.begins.size()), c.begins);
    }
  }
}

TEST(StartupConfiguration, LinesTable) {
  // Empty lines are skipped before the first three settings but accepted as the note, so after "n"
  // the note is empty and "more" is not used. A line of blanks is not empty: it is taken and
  // trimmed to an empty path. A tab is not trimmed.
  const ConfigCase cases[] = {
      {{"c:\\bbs\\help\\", "", "c:\\bbs\\wp\\", "s", ""},
       true,
       {"C:\\BBS\\HELP\\", "C:\\BBS\\WP\\", "S", ""}},
      {{"h", "w", "s", "  Have fun"}, true, {"H", "W", "S", "Have fun"}},
      {{"h", "w", "s", "Note  kept  "}, true, {"H", "W", "S", "Note  kept  "}},
      {{"   ", "w", "s", "n"}, true, {"", "W", "S", "n"}},
      {{"  /var/bbs/help/  ", " /var/bbs/wp/ ", "single", "x"},
       true,
       {"/VAR/BBS/HELP/", "/VAR/BBS/WP/", "E", "x"}},
      {{"h", "w", "s ", "x"}, true, {"H", "W", " ", "x"}},
      {{"h", "w", "   ", "x"}, true, {"H", "W", "", "x"}},
      {{"", "", "h", "", "w", "", "n", "", "more"}, true, {"H", "W", "N", ""}},
      {{"h", "w", "s"}, false, {}},
      {{"h", "w", "", "", "s"}, false, {}},
      {{}, false, {}},
      {{"h", "\t", "s", "x"}, true, {"H", "\t", "S", "x"}},
  };
  for (const ConfigCase& c : cases) {
    Settings settings;
    const bool ok = ParseConfiguration(c.lines, &settings);
    std::string label;
    // The brackets make empty lines and outer blanks visible.
    for (const std::string& l : c.lines) label += "[" + l + "]";
    ASSERT_EQ(ok, c.ok) << label;
    if (!ok) continue;
    EXPECT_EQ(settings.HelpPath, c.expected.HelpPath) << label;
    EXPECT_EQ(settings.WpPath, c.expected.WpPath) << label;
    EXPECT_EQ(settings.WpFileMode, c.expected.WpFileMode) << label;
    EXPECT_EQ(settings.SysopNote, c.expected.SysopNote) << label;
  }
}

}  // namespace
}  // namespace kestro
