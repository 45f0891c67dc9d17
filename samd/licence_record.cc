#include "samd/licence_record.h"

#include <algorithm>

namespace samd {

namespace {

// Reads 1 to `maxDigits` decimal digits; false when there are none.
bool ReadDigits(std::string_view text, std::size_t* pos, std::size_t maxDigits, int* value) {
  std::size_t n = 0;
  int v = 0;
  while (*pos < text.size() && n < maxDigits && text[*pos] >= '0' && text[*pos] <= '9') {
    v = v * 10 + (text[*pos] - '0');
    ++*pos;
    ++n;
  }
  *value = v;
  return n > 0;
}

// Puts `text` cut to `max` bytes in the field, then 00h to its end.
void PutText(std::string* r, samapi::RecordField field, const std::string& text, std::size_t max) {
  const std::size_t n = std::min(text.size(), max);
  for (std::size_t i = 0; i < field.width; ++i) (*r)[field.Offset() + i] = i < n ? text[i] : '\0';
}

// `text` without blanks at either end.
std::string_view WithoutBlanks(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
}

// The longest start of `text` (no blank at either end) of at most `max`
// bytes that ends a word, without its trailing blanks: the whole text when
// it fits, empty when its first word alone is longer.
std::string_view WordsWithin(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = 0;
  for (std::size_t i = 1; i <= max; ++i)
    if (text[i] == ' ' && text[i - 1] != ' ') cut = i;
  return text.substr(0, cut);
}

// Days since 1 January 1970 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = static_cast<int>(y - era * 400);
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int doe = static_cast<int>(z - era * 146097);
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  const int d = doy - (153 * mp + 2) / 5 + 1;
  const int m = mp + (mp < 10 ? 3 : -9);
  const auto y = static_cast<int>(yoe + era * 400 + (m <= 2));
  return y * 10000 + m * 100 + d;
}

void PutDay(std::string* r, samapi::RecordField field, int day) {
  const auto v = static_cast<std::uint16_t>(day);
  (*r)[field.Offset()] = static_cast<char>(v & 0xFF);
  (*r)[field.Offset() + 1] = static_cast<char>(v >> 8);
}

}  // namespace

void NameFields(const SamRecord& record, std::string* first, std::string* last) {
  *first = record.firstName;
  *last = record.lastName;
  if (!record.firstName.empty() || record.lastName.size() <= kLastNameMax) return;
  const std::string_view name = WithoutBlanks(record.lastName);
  if (name.size() <= kLastNameMax) {
    last->assign(name);
    return;
  }
  const std::string_view head = WordsWithin(name, kFirstNameMax);
  const std::string_view rest = WithoutBlanks(name.substr(head.size()));
  std::string_view tail = WordsWithin(rest, kLastNameMax);
  // A first word longer than the field is cut where the field ends.
  if (tail.empty()) tail = rest.substr(0, kLastNameMax);
  first->assign(head);
  last->assign(tail);
}

bool IsPostalCode(std::string_view text) {
  if (text.size() != kPostalCodeSize) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool letter = text[i] >= 'A' && text[i] <= 'Z';
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (i % 2 == 0 ? !letter : !digit) return false;
  }
  return true;
}

bool ParseDate(std::string_view text, Date* date) {
  std::size_t pos = 0;
  int month = 0, day = 0, year = 0;
  if (!ReadDigits(text, &pos, 2, &month)) return false;
  if (pos >= text.size() || text[pos] != '/') return false;
  ++pos;
  if (!ReadDigits(text, &pos, 2, &day)) return false;
  if (pos >= text.size() || text[pos] != '/') return false;
  ++pos;
  const std::size_t yearStart = pos;
  if (!ReadDigits(text, &pos, 4, &year) || pos - yearStart != 4) return false;
  if (pos != text.size()) return false;
  if (year < 1 || month < 1 || month > 12) return false;
  if (day < 1 || day > samapi::DaysInMonth(year, month)) return false;
  *date = year * 10000 + month * 100 + day;
  return true;
}

int DayOfYear(Date date) {
  const int year = date / 10000;
  const int month = date / 100 % 100;
  const int day = date % 100;
  if (month < 1 || month > 12 || day < 1) return 0;
  int n = day;
  for (int m = 1; m < month; ++m) n += samapi::DaysInMonth(year, m);
  return n;
}

std::int64_t DayNumber(Date date) {
  return DaysFromCivil(date / 10000, date / 100 % 100, date % 100);
}

Date NextDay(Date date) { return CivilFromDays(DayNumber(date) + 1); }

std::string DayText(Date date) {
  static const char* const kDays[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  const int month = date / 100 % 100;
  if (date <= 0 || month < 1 || month > 12) return "an unknown day";
  const std::int64_t n = DayNumber(date);
  return std::string(kDays[((n % 7) + 7) % 7]) + " " + std::to_string(date % 100) + " " +
         kMonthNames[month - 1] + " " + std::to_string(date / 10000);
}

std::string RecordBytes(const SamRecord& record) {
  using namespace samapi;  // the fields
  std::string r(kRecordSize, ' ');
  // Call, padded with blanks; the byte after it stays blank too, so that a
  // call asked for with a trailing blank is found.
  for (std::size_t i = 0; i < kCallField.width && i < record.call.size(); ++i)
    r[kCallField.Offset() + i] = record.call[i];
  if (!record.licenceClass.empty()) r[kClassField.Offset()] = record.licenceClass[0];
  std::string first, last;
  NameFields(record, &first, &last);
  PutText(&r, kLastNameField, last, kLastNameMax);
  PutText(&r, kFirstNameField, first, kFirstNameMax);
  if (!record.middleInitial.empty()) r[kMiddleInitialField.Offset()] = record.middleInitial[0];
  PutText(&r, kStreetField, record.street, kStreetMax);
  PutText(&r, kCityField, record.city, kCityMax);
  PutText(&r, kStateField, record.state, kStateMax);
  // A Canadian postal code of a record without a birth year takes the
  // birth year's first byte for its 00h.
  const int birthYear = record.birth / 10000;
  if (birthYear <= 0 && IsPostalCode(record.zip)) {
    PutText(&r, kZipField, record.zip, kPostalCodeSize);
  } else {
    PutText(&r, {kZipField.position, kZipMax + 1}, record.zip, kZipMax);
  }
  if (birthYear > 0) {
    r[kBirthYearField.Offset()] = static_cast<char>('0' + birthYear / 10 % 10);
    r[kBirthYearField.Offset() + 1] = static_cast<char>('0' + birthYear % 10);
  }
  PutDay(&r, kBirthDayField, DayOfYear(record.birth));
  PutDay(&r, kExpiryDayField, DayOfYear(record.expires));
  r[kExpiryYearField.Offset()] =
      static_cast<char>(record.expires ? record.expires / 10000 % 100 : 0);
  PutDay(&r, kFirstLicensedDayField, DayOfYear(record.licensed));
  r[kFirstLicensedYearField.Offset()] =
      static_cast<char>(record.licensed ? record.licensed / 10000 % 100 : 0);
  r[kEditMarkField.Offset()] = static_cast<char>(record.editMark);
  return r;
}

void WriteRecord(const SamRecord& record, std::string* buffer) {
  if (buffer->size() <= kRecordOffset) return;
  const std::string bytes = RecordBytes(record);
  const std::size_t n = std::min(bytes.size(), buffer->size() - kRecordOffset);
  buffer->replace(kRecordOffset, n, bytes, 0, n);
}

}  // namespace samd
