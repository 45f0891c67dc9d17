// Decoding of a SAM call record (samapi/record.h) into the SAM column and
// the field texts. Text fields come from the upper-cased copy of the
// reply, numeric fields from the reply as received.
#include <cstdint>
#include <string>

#include "common/text.h"
#include "kestro/sam/sam_client.h"
#include "kestro/sam/sam_dates.h"
#include "kestro/sam/sam_record.h"
#include "platform/platform.h"
#include "samapi/record.h"

namespace kestro {
namespace {

using samapi::RecordField;

// Positions count from 1. Position 0 wraps to the largest size_t and, like a position past the
// end, gives a blank (20h), so a short reply is not read out of bounds.
std::uint8_t ByteAt(const std::string& reply, std::size_t position) {
  if (position - 1 >= reply.size()) return 0x20;
  return static_cast<std::uint8_t>(reply[position - 1]);
}

std::uint8_t ByteAt(const std::string& reply, RecordField field) {
  return ByteAt(reply, field.position);
}

// Signed 16-bit, low byte first.
std::int16_t WordAt(const std::string& reply, RecordField field) {
  // Bytes FDh FFh combine to FFFDh, which the cast below turns into -3: day numbers can be
  // negative.
  const auto value = static_cast<std::uint16_t>(ByteAt(reply, field.position) |
                                                (ByteAt(reply, field.position + 1) << 8));
  return static_cast<std::int16_t>(value);
}

// The field's bytes as text (SamReplyText).
std::string Field(const std::string& reply, RecordField field) {
  return SamReplyText(reply, field.position, field.width);
}

// Blanks skipped, then decimal digits up to the first other character.
std::int64_t ReadDigits(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == kBlank) ++i;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Digits past the limit are consumed but not added. The last step starts below 1000000000, so
    // the result stays under ten thousand million and cannot overflow. Text without a leading
    // digit gives 0.
    if (value < 1000000000) value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string Decimal(std::int64_t number) {
  std::string text = NumberText(number);
  // NumberText puts a blank before a number such as 85; without it the callers can join "19" and
  // "85" directly.
  if (!text.empty() && text[0] == kBlank) text.erase(0, 1);
  return text;
}

// The date text for a day of a year; empty where FormatDayOfYear writes
// nothing.
std::string DateText(ProgramState& state, std::int16_t day, double year) {
  std::string text;
  FormatDayOfYear(state, day, year, &text);
  return text;
}

std::string FirstLicensedText(ProgramState& state, const std::string& reply) {
  const std::int16_t day = WordAt(reply, samapi::kFirstLicensedDayField);
  const std::uint8_t year = ByteAt(reply, samapi::kFirstLicensedYearField);
  if (day == 0 || year == 0) return std::string();
  // Tested before the date is built, or this pair would read "February 27, 1981".
  if (day == 58 && year == 81) return "Before 1981";
  const std::string yearText = "19" + Decimal(year);
  const std::string date = DateText(state, day, year);
  // A day past the year's end gives no date: the year alone.
  if (date.empty()) return yearText;
  return date + ", " + yearText;
}

std::string ExpiryText(ProgramState& state, const std::string& reply) {
  const std::int16_t day = WordAt(reply, samapi::kExpiryDayField);
  const std::uint8_t year = ByteAt(reply, samapi::kExpiryYearField);
  // The extra zero guarantees two digits for substr: 5 gives "05", 97 gives "097" and then "97",
  // 105 gives "0105" and then "05".
  const std::string digits = "0" + Decimal(year);
  const std::string shortYear = digits.substr(digits.size() - 2);
  // The century depends on the whole byte, not its last two digits: 92 gives 2092, 93 gives 1993
  // and 105 gives 1905.
  const std::int64_t fullYear = ReadDigits((year < 93 ? "20" : "19") + shortYear);
  std::string text = DateText(state, day, static_cast<double>(fullYear));
  // Even "May 1" has five characters, so the year joins any real date; without a date the text
  // stays empty.
  if (text.size() > 4) text += ", " + Decimal(fullYear);
  return text;
}

}  // namespace

std::string SamFieldText(const std::string& bytes) {
  const std::size_t end = bytes.find('\0');
  if (end == std::string::npos || end == 0) return std::string();
  // The added blank lets callers join fields without separators, and an empty field leaves no gap.
  return bytes.substr(0, end) + " ";
}

std::string SamBirthText(const std::string& yearCharacters, int currentYear) {
  // Without a digit there is no birth year to show.
  if (!ContainsDigit(yearCharacters)) return std::string();
  const std::int64_t birth = ReadDigits(yearCharacters);
  const int century = currentYear / 100;
  const int shortYear = currentYear % 100;
  // Strictly below: in 1994, 93 gives 1993 but 94 gives 1894. The characters are appended
  // unchanged, so " 5" in 2024 becomes "20 5".
  if (birth < shortYear) return Decimal(century) + yearCharacters;
  return Decimal(century - 1) + yearCharacters;
}

void SamDescribeCall(ProgramState& state, std::string* call, SamDescription* sam) {
  // An empty call would be "found" in any reply; SAM knows no such call.
  if (call->empty()) {
    sam->SamColumnText.clear();
    return;
  }
  std::string reply;
  // The request carries the call as passed. Upper-casing comes next, ahead of the test of the
  // result, so an unknown call is upper-cased too.
  const bool found = SamFetchRecord(state, *call, &reply);
  UpperCase(call);
  if (!found) {
    sam->SamColumnText.clear();
    return;
  }
  const std::string upper = UpperCased(reply);

  const std::string classLetter = Field(upper, samapi::kClassField);
  // The appended 00h keeps a last name that fills its whole field; the other fields cut by
  // SamFieldText come out empty in that case.
  const std::string lastName =
      SamFieldText(Field(upper, samapi::kLastNameField) + std::string(1, '\0'));
  const std::string firstName = SamFieldText(Field(upper, samapi::kFirstNameField));
  std::string middleInitial = Field(upper, samapi::kMiddleInitialField);
  if (middleInitial == " " || middleInitial.empty())
    middleInitial.clear();
  else
    middleInitial += " ";
  const std::string address = SamFieldText(Field(upper, samapi::kStreetField));
  const std::string city = SamFieldText(Field(upper, samapi::kCityField));
  const std::string stateCode = SamFieldText(Field(upper, samapi::kStateField));
  const std::string zip = SamFieldText(Field(upper, samapi::kZipField));
  sam->SamZip = zip;
  sam->SamLicenceClass = classLetter;

  // Taken from the reply as received: in the upper-cased copy a mark of 61h would turn into 41h.
  const std::uint8_t editMark = ByteAt(reply, samapi::kEditMarkField);
  sam->SamDetails[7] = NumberText(editMark);

  std::string birth;
  std::string county;
  std::string firstLicensed;
  std::string expiry;
  std::string oldCall;
  if (editMark != samapi::kAddedHere) {
    birth = SamBirthText(Field(upper, samapi::kBirthYearField), CurrentYear());
    // Dates and the old call depend on this lookup. If it fails, the birth year stands alone and
    // slots 2, 3, 5 and 6 keep what the caller put there.
    if (SamFetchCounty(state, zip, &county)) {
      sam->SamDetails[6] = county;
      if (state.SamFeatures.SamBirthDateFeature && !birth.empty()) {
        const std::string date = DateText(state, WordAt(reply, samapi::kBirthDayField),
                                          static_cast<double>(ReadDigits(birth)));
        // A day that names no date leaves the year alone.
        if (!date.empty()) birth = date + ", " + birth;
      }
      if (state.SamFeatures.SamFirstLicensedFeature)
        firstLicensed = FirstLicensedText(state, reply);
      // Written even with the feature off, as an empty text, whereas slot 3 is touched only with
      // its feature on.
      sam->SamDetails[2] = firstLicensed;
      if (state.SamFeatures.SamExpiryFeature) {
        expiry = ExpiryText(state, reply);
        sam->SamDetails[3] = expiry;
      }
      if (state.SamFeatures.SamCallChangeFeature) SamLookupOldCall(state, *call, &oldCall);
      sam->SamDetails[5] = oldCall;
    }
  }

  std::string column;
  const auto line = [&column](const std::string& text) {
    column += text;
    column += kCrlf;
  };
  line((state.CallChanged ? "New Call = " : "Call     = ") + *call);
  if (!oldCall.empty()) line("Old Call = " + oldCall);
  std::string name = firstName + middleInitial + lastName;
  // Trims the column's copy only; SamName below keeps leading blanks.
  TrimLeadingBlanks(&name);
  line("Name     = " + name);
  line("Address  = " + address);
  line("City     = " + city + stateCode + zip);
  if (SortsAfterBlank(county)) line("County   = " + county);
  if (SortsAfterBlank(classLetter)) {
    line("Class    = " + samapi::LicenceClassWord(classLetter));
    // Must come before the Born line and slot 1, so that both lose the birth text for these
    // classes.
    if (classLetter == "C" || classLetter == "M" || classLetter == "R") birth.clear();
  }
  if (CompareBytes(birth, "    ") > 0) line("Born     = " + birth);
  sam->SamDetails[1] = birth;
  if (!firstLicensed.empty()) line("First on = " + firstLicensed);
  if (!expiry.empty()) line("Expires  = " + expiry);
  if (editMark == samapi::kEditedHere) {
    line("");
    line("This call's data has been edited at this BBS");
  }
  if (editMark == samapi::kAddedHere) {
    line("");
    line("This call was added to the database at this BBS");
  }
  // The Call line has been added by now, so a known call cannot leave this empty.
  sam->SamColumnText = column;

  sam->SamLocation = address + city + stateCode;
  sam->SamName = firstName + middleInitial + lastName;
  sam->SamLicenceClass = samapi::LicenceClassWord(classLetter);
}

}  // namespace kestro
