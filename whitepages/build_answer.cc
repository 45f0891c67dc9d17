// The answer for one call: the White Pages answer, the two-column answer
// with the SAM column beside it, or the not-found answer with its SAM block.
#include <cstdint>

#include "common/text.h"
#include "errors/errors.h"
#include "sam/sam.h"
#include "whitepages/whitepages.h"

namespace kestro {
namespace {

// Stands in for the left half on rows that have only a SAM value, so that value starts at column
// 39 like those in the rows above it.
const std::string kLeftBlanks(LeftColumnWidth, kBlank);

// Slot 7 read as a decimal number: leading blanks skipped, digits up to the
// first other character; no digits read as 0.
std::int64_t ReadEditMark(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == kBlank) ++i;
  // Stays 0 for an empty slot or one that starts with another character, such as "-1", so neither
  // edit notice appears. " 3x" gives 3, and so does "03".
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Also keeps the value from overflowing on a long run of digits: "12345" grows to 1234 and the
    // last digit is passed over. The value can never exceed 10009.
    if (value > 1000) continue;  // large enough to be neither 1 nor 3
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void AppendLine(std::string& answer, const std::string& line) {
  answer += line;
  answer += CRLF;
}

// The first assignment replaces whatever the answer held, and the later lines append to it.
void WriteWpAnswer(const WpRecord& record, const std::string& call, std::string& answer) {
  answer = "Wpage data" + CRLF;
  AppendLine(answer, "==========");
  AppendLine(answer, "Call     = " + call);
  AppendLine(answer, "Name     = " + record.name);
  AppendLine(answer, "Home BBS = " + record.homeBbs);
  AppendLine(answer, "Zipcode  = " + record.zipcode);
  AppendLine(answer, "Location = " + record.location);
  AppendLine(answer, "Updated  = " + record.updated);
  AppendLine(answer, "Expires  = " + record.expires);
}

// Unlike the other left-hand values, the home BBS is never cut. The label takes 11 characters, so
// a value of up to 28 is padded to column 39, where the brace opens. With 30 characters the row is
// already 41 long, and the county follows after a single blank.
std::string HomeBbsRow(const std::string& homeBbs, const std::string& county) {
  std::string row = "Home BBS = " + homeBbs;
  if (county.empty()) return row;
  if (row.size() <= LeftColumnWidth) {
    row.resize(LeftColumnWidth, kBlank);
    row += "{ ";
  } else {
    row += " { ";
  }
  row += county;
  row += " County }";
  return row;
}

void WriteTwoColumnAnswer(const WpRecord& record, const std::string& call,
                          const SamDescription& sam, std::string& answer) {
  const auto& slot = sam.SamDetails;
  // The 10-character heading and 29 blanks make 39, the same width as an 11-character label
  // followed by a 28-character FitColumn value.
  const std::string gap(29, kBlank);
  answer = "Wpage data" + gap + "SAM CallSign data" + CRLF;
  AppendLine(answer, "==========" + gap + "=================");
  // A filled slot 5 takes the place of the repeated call on the right. The left side shows the
  // call either way.
  AppendLine(answer,
             "Call     = " + FitColumn(call) + (slot[5].empty() ? call : "Old call = " + slot[5]));
  AppendLine(answer, "Name     = " + FitColumn(record.name) + sam.SamName);
  AppendLine(answer, HomeBbsRow(record.homeBbs, slot[6]));
  AppendLine(answer, "Zipcode  = " + FitColumn(record.zipcode) + sam.SamZip);
  AppendLine(answer, "Location = " + FitColumn(record.location) + sam.SamLocation);
  AppendLine(answer, "Updated  = " + FitColumn(record.updated) +
                         (slot[2].empty() ? "" : "First on = " + slot[2]));
  AppendLine(answer, "Expires  = " + FitColumn(record.expires) +
                         (slot[3].empty() ? "" : "Expires  = " + slot[3]));
  if (SortsAfterBlank(sam.SamLicenceClass))
    AppendLine(answer, kLeftBlanks + "Class    = " + sam.SamLicenceClass);
  if (SortsAfterBlank(slot[1])) AppendLine(answer, kLeftBlanks + "Born     = " + slot[1]);
  // Marks 1 and 3 each add a blank line and a notice under the columns; any other value adds
  // nothing.
  const std::int64_t editMark = ReadEditMark(slot[7]);
  if (editMark == 1) {
    answer += CRLF;
    AppendLine(answer, "The SAM CallSign data has been edited at this BBS");
  } else if (editMark == 3) {
    answer += CRLF;
    AppendLine(answer, "This call was added to the SAM CallSign database at this BBS");
  }
}

void WriteNotFoundLine(const std::string& userName, const std::string& call, std::string& answer) {
  answer = "Sorry, " + userName + ", no Wpage data on file for " + call + CRLF;
}

// The edition text is joined with no blanks around it, so the spacing in the sentence has to come
// from samEdition itself.
void AppendSamBlock(const std::string& samEdition, const SamDescription& sam, std::string& answer) {
  AppendLine(answer,
             "The following data was obtained from the" + samEdition + "SAM CallSign database");
  AppendLine(answer, "SAM CallSign data");
  AppendLine(answer, "=================");
  AppendLine(answer, sam.SamColumnText);
}

// Empties what SamDescribeCall may leave unwritten.
void ClearSamOutputs(SamDescription& sam) {
  sam.SamColumnText.clear();
  for (std::size_t i = 1; i < sam.SamDetails.size(); ++i) sam.SamDetails[i].clear();
}

}  // namespace

std::string FitColumn(const std::string& value) {
  // Padding before the cut gives exactly 28 characters for any input: an empty value becomes 28
  // blanks, and a longer one loses its tail.
  return (value + std::string(40, kBlank)).substr(0, 28);
}

// An empty SamColumnText is the sole sign that SAM has no data; the other SAM fields are not
// consulted for that choice.
void LayoutCallAnswer(const ProgramState& state, WpLookupOutcome outcome, const WpRecord& record,
                      const std::string& call, const SamDescription& sam, std::string& answer) {
  switch (outcome) {
    case WpLookupOutcome::Found:
      if (sam.SamColumnText.empty())
        WriteWpAnswer(record, call, answer);
      else
        WriteTwoColumnAnswer(record, call, sam, answer);
      return;
    case WpLookupOutcome::NotFound:
      WriteNotFoundLine(state.UserName, call, answer);
      if (!sam.SamColumnText.empty()) AppendSamBlock(state.SamEdition, sam, answer);
      return;
    case WpLookupOutcome::NoAnswer:
      return;
  }
}

void BuildCallAnswer(ProgramState& state, std::string& call, std::string& answer) {
  try {
    WpRecord record;
    const WpLookupOutcome outcome = FindWpRecord(state.settings, call, &record);
    if (outcome == WpLookupOutcome::NoAnswer) return;
    SamDescription sam;
    if (outcome == WpLookupOutcome::Found) {
      // From here on the record's own call is used, both for the SAM lookup and in the answer, and
      // the caller sees the change.
      call = record.call;
      if (state.SamPresent) {
        ClearSamOutputs(sam);
        SamDescribeCall(state, call, sam);
      }
      // Runs only after SAM has returned, so an exception from SamDescribeCall leaves the answer
      // as it was on entry, with the call already rewritten.
      LayoutCallAnswer(state, outcome, record, call, sam, answer);
      return;
    }
    // The not-found line stands before SAM is asked, so that a failure
    // there still leaves it as the answer.
    WriteNotFoundLine(state.UserName, call, answer);
    ClearSamOutputs(sam);
    if (state.SamPresent) SamDescribeCall(state, call, sam);
    if (!sam.SamColumnText.empty()) AppendSamBlock(state.SamEdition, sam, answer);
  } catch (const RunEnded&) {
    // Without this handler the catch-all below would swallow RunEnded, and the caller would carry
    // on as if the lookup had merely failed.
    throw;  // the run is already over
  } catch (...) {
    // Any failure ends the lookup quietly; the answer keeps what it holds.
  }
}

}  // namespace kestro
