/*
 * Builds the text shown for one requested call from its White Pages record and, where SAM is
 * present, from what SAM says of it. BuildCallAnswer drives the work: FindWpRecord decides the
 * outcome, SamDescribeCall fills a SamDescription, then the Write functions replace the answer and
 * the Append functions add to it. An empty SamColumnText means SAM has nothing to show, and that
 * alone picks the plain layout over the two-column one. Order matters, because SAM changes the
 * call in place and a failure leaves whatever the answer holds by then.
 */
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/text.h"
#include "kestro/errors/errors.h"
#include "kestro/sam/sam_record.h"
#include "kestro/whitepages/build_answer.h"
#include "kestro/whitepages/find_record.h"

namespace kestro {
namespace {

const std::string kLeftBlanks(kLeftColumnWidth, kBlank);

// Slot 7 read as a decimal number: leading blanks skipped, digits up to the
// first other character; no digits read as 0.
std::int64_t ReadEditMark(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == kBlank) ++i;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The value stops growing here and can reach 10009 at most, so a long run of digits cannot
    // overflow, while "03" still reads as 3 and "13" as 13.
    if (value > 1000) continue;  // large enough to be neither 1 nor 3
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void AppendLine(std::string* answer, const std::string& line) {
  *answer += line;
  *answer += kCrlf;
}

// The answer's rows are put together in place, piece by piece.
void AppendRow(std::string* answer, std::string_view label, const std::string& value) {
  *answer += label;
  *answer += value;
  *answer += kCrlf;
}

// FitColumn's text, appended.
void AppendFitted(std::string* answer, const std::string& value) {
  constexpr std::size_t kWidth = 28;
  // A longer value is cut and a shorter one padded, so exactly 28 characters are added: "Ann"
  // brings 25 blanks, a value of 34 characters none. With an 11-character label that makes 39, and
  // the right column starts at character 40.
  const std::size_t n = std::min(value.size(), kWidth);
  answer->append(value, 0, n);
  answer->append(kWidth - n, kBlank);
}

// A row of both columns: the label, the White Pages value fitted, then
// `samLabel` and `samValue` where `samValue` is not empty.
void AppendTwoColumnRow(std::string* answer, std::string_view label, const std::string& value,
                        std::string_view samLabel, const std::string& samValue) {
  *answer += label;
  AppendFitted(answer, value);
  if (!samValue.empty()) {
    *answer += samLabel;
    *answer += samValue;
  }
  *answer += kCrlf;
}

void WriteWpAnswer(const WpRecord& record, const std::string& call, std::string* answer) {
  answer->assign("Wpage data\r\n==========\r\n");
  AppendRow(answer, "Call     = ", call);
  AppendRow(answer, "Name     = ", record.name);
  AppendRow(answer, "Home BBS = ", record.homeBbs);
  AppendRow(answer, "Zipcode  = ", record.zipcode);
  AppendRow(answer, "Location = ", record.location);
  AppendRow(answer, "Updated  = ", record.updated);
  AppendRow(answer, "Expires  = ", record.expires);
}

void AppendHomeBbsRow(std::string* answer, const std::string& homeBbs, const std::string& county) {
  const std::size_t start = answer->size();
  *answer += "Home BBS = ";
  *answer += homeBbs;
  if (!county.empty()) {
    const std::size_t width = answer->size() - start;
    // The home BBS is not cut as the other left values are. Q1BBS makes a width of 16 and gets 23
    // blanks; 28 characters make 39 and get none, with the brace still at character 40; from 29
    // on, a single blank parts the two.
    if (width <= kLeftColumnWidth) {
      answer->append(kLeftColumnWidth - width, kBlank);
      *answer += "{ ";
    } else {
      *answer += " { ";
    }
    *answer += county;
    *answer += " County }";
  }
  *answer += kCrlf;
}

void WriteTwoColumnAnswer(const WpRecord& record, const std::string& call,
                          const SamDescription& sam, std::string* answer) {
  const auto& slot = sam.SamDetails;
  answer->assign(
      "Wpage data                             SAM CallSign data\r\n"
      "==========                             =================\r\n");
  // With no old call in slot 5, the right column repeats the call itself, whole and without a
  // label.
  if (slot[5].empty())
    AppendTwoColumnRow(answer, "Call     = ", call, "", call);
  else
    AppendTwoColumnRow(answer, "Call     = ", call, "Old call = ", slot[5]);
  AppendTwoColumnRow(answer, "Name     = ", record.name, "", sam.SamName);
  AppendHomeBbsRow(answer, record.homeBbs, slot[6]);
  AppendTwoColumnRow(answer, "Zipcode  = ", record.zipcode, "", sam.SamZip);
  AppendTwoColumnRow(answer, "Location = ", record.location, "", sam.SamLocation);
  AppendTwoColumnRow(answer, "Updated  = ", record.updated, "First on = ", slot[2]);
  AppendTwoColumnRow(answer, "Expires  = ", record.expires, "Expires  = ", slot[3]);
  // Unlike the rows above, this one is left out altogether unless its value sorts after a single
  // blank, so an empty class adds no line.
  if (SortsAfterBlank(sam.SamLicenceClass)) {
    *answer += kLeftBlanks;
    AppendRow(answer, "Class    = ", sam.SamLicenceClass);
  }
  if (SortsAfterBlank(slot[1])) {
    *answer += kLeftBlanks;
    AppendRow(answer, "Born     = ", slot[1]);
  }
  const std::int64_t editMark = ReadEditMark(slot[7]);
  if (editMark == 1)
    *answer += "\r\nThe SAM CallSign data has been edited at this BBS\r\n";
  else if (editMark == 3)
    *answer += "\r\nThis call was added to the SAM CallSign database at this BBS\r\n";
}

void WriteNotFoundLine(const std::string& userName, const std::string& call, std::string* answer) {
  *answer = "Sorry, " + userName + ", no Wpage data on file for " + call + kCrlf;
}

void AppendSamBlock(const std::string& samEdition, const SamDescription& sam, std::string* answer) {
  // The edition is joined with no blanks added, so those around it must come with it.
  AppendLine(answer,
             "The following data was obtained from the" + samEdition + "SAM CallSign database");
  AppendLine(answer, "SAM CallSign data");
  AppendLine(answer, "=================");
  AppendLine(answer, sam.SamColumnText);
}

// Empties what SamDescribeCall may leave unwritten.
void ClearSamOutputs(SamDescription* sam) {
  sam->SamColumnText.clear();
  for (std::size_t i = 1; i < sam->SamDetails.size(); ++i) sam->SamDetails[i].clear();
}

}  // namespace

std::string FitColumn(const std::string& value) {
  // Forty blanks are more than the 28 characters kept, so even an empty value fills the column.
  // AppendFitted must give the same text.
  return (value + std::string(40, kBlank)).substr(0, 28);
}

void LayoutCallAnswer(const ProgramState& state, WpLookupOutcome outcome, const WpRecord& record,
                      const std::string& call, const SamDescription& sam, std::string* answer) {
  switch (outcome) {
    case WpLookupOutcome::kFound:
      if (sam.SamColumnText.empty())
        WriteWpAnswer(record, call, answer);
      else
        WriteTwoColumnAnswer(record, call, sam, answer);
      return;
    case WpLookupOutcome::kNotFound:
      WriteNotFoundLine(state.UserName, call, answer);
      if (!sam.SamColumnText.empty()) AppendSamBlock(state.SamEdition, sam, answer);
      return;
    case WpLookupOutcome::kNoAnswer:
      return;
  }
}

void BuildCallAnswer(ProgramState& state, std::string* call, std::string* answer) {
  try {
    WpRecord record;
    const WpLookupOutcome outcome = FindWpRecord(state.settings, *call, &record);
    // Returns before `call` or `answer` is touched, and without asking SAM.
    if (outcome == WpLookupOutcome::kNoAnswer) return;
    SamDescription sam;
    if (outcome == WpLookupOutcome::kFound) {
      *call = record.call;
      if (state.SamPresent) {
        ClearSamOutputs(&sam);
        SamDescribeCall(state, call, &sam);
      }
      // `call` is shown as SamDescribeCall left it. `answer` is first written here, so a failure
      // in SAM on this path leaves it as the caller passed it.
      LayoutCallAnswer(state, outcome, record, *call, sam, answer);
      return;
    }
    // The not-found line stands before SAM is asked, so that a failure
    // there still leaves it as the answer.
    WriteNotFoundLine(state.UserName, *call, answer);
    ClearSamOutputs(&sam);
    if (state.SamPresent) SamDescribeCall(state, call, &sam);
    // Only the block is added. LayoutCallAnswer would write the first line again from `call`,
    // which SAM may have upper-cased by now.
    if (!sam.SamColumnText.empty()) AppendSamBlock(state.SamEdition, sam, answer);
  } catch (const RunEnded&) {
    throw;  // the run is already over
  } catch (...) {
    // Any failure ends the lookup quietly; the answer keeps what it holds.
  }
}

}  // namespace kestro
