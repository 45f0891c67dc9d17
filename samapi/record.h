// The call record of the 04h (call lookup) reply: kRecordSize bytes from
// reply position kRecordPosition. Text fields are followed by 00h within
// their width, except a last name that fills its width. The call is padded
// with blanks, and so is the byte after it. Days are days of the year,
// 16-bit little-endian; years are their last two digits.
#ifndef KESTRO_SAMAPI_RECORD_H_
#define KESTRO_SAMAPI_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace samapi {

inline constexpr std::size_t kRecordPosition = 41;
inline constexpr std::size_t kRecordOffset = kRecordPosition - 1;
inline constexpr std::size_t kRecordSize = 122;

// A field of the record: its reply position (counted from 1) and width.
struct RecordField {
  std::size_t position;
  std::size_t width;
  // Where the field starts within the record's kRecordSize bytes.
  constexpr std::size_t Offset() const { return position - kRecordPosition; }
};

inline constexpr RecordField kCallField{41, 6};
inline constexpr RecordField kClassField{48, 1};
inline constexpr RecordField kLastNameField{50, 21};
inline constexpr RecordField kFirstNameField{71, 12};
inline constexpr RecordField kMiddleInitialField{83, 1};
inline constexpr RecordField kStreetField{85, 36};
inline constexpr RecordField kCityField{121, 21};
inline constexpr RecordField kStateField{142, 3};
// Five ZIP digits and 00h; a Canadian postal code (six bytes) of a record
// without a birth year takes the birth year's first byte for its 00h.
inline constexpr RecordField kZipField{145, 7};
inline constexpr RecordField kBirthYearField{151, 2};  // blank without a birth year
inline constexpr RecordField kBirthDayField{154, 2};
inline constexpr RecordField kExpiryDayField{156, 2};
inline constexpr RecordField kExpiryYearField{158, 1};
inline constexpr RecordField kFirstLicensedDayField{159, 2};
inline constexpr RecordField kFirstLicensedYearField{161, 1};
inline constexpr RecordField kEditMarkField{162, 1};

// The fields in order, from the call to the edit mark, each within the
// record and none over the next, but for the postal code's 00h.
inline constexpr RecordField kRecordFields[] = {kCallField,
                                                kClassField,
                                                kLastNameField,
                                                kFirstNameField,
                                                kMiddleInitialField,
                                                kStreetField,
                                                kCityField,
                                                kStateField,
                                                kZipField,
                                                kBirthYearField,
                                                kBirthDayField,
                                                kExpiryDayField,
                                                kExpiryYearField,
                                                kFirstLicensedDayField,
                                                kFirstLicensedYearField,
                                                kEditMarkField};

constexpr bool FieldsInOrder() {
  std::size_t end = kRecordPosition;
  for (const RecordField& f : kRecordFields) {
    const bool postalCodeEnd = f.position == kBirthYearField.position && end == f.position + 1;
    if (f.position < end && !postalCodeEnd) return false;
    end = f.position + f.width;
  }
  return end == kRecordPosition + kRecordSize;
}
static_assert(FieldsInOrder());

// The longest text each field holds before its 00h.
inline constexpr std::size_t kLastNameMax = kLastNameField.width;
inline constexpr std::size_t kFirstNameMax = kFirstNameField.width - 1;
inline constexpr std::size_t kStreetMax = kStreetField.width - 1;
inline constexpr std::size_t kCityMax = kCityField.width - 1;
inline constexpr std::size_t kStateMax = kStateField.width - 1;
inline constexpr std::size_t kZipMax = 5;
inline constexpr std::size_t kPostalCodeSize = kZipField.width - 1;

// The edit mark: the record as licensed, edited at this BBS, or added at
// this BBS.
inline constexpr std::uint8_t kNotEdited = 0;
inline constexpr std::uint8_t kEditedHere = 1;
inline constexpr std::uint8_t kAddedHere = 3;

// The calendar of the record's day-of-year dates: true when the year has
// a February 29, and the days of a month (1 to 12) of the year.
bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// The class word for the class field's letter (the US classes, and a
// Canadian certificate by the highest qualification held); any other text
// is returned as it stands.
std::string LicenceClassWord(const std::string& letter);

}  // namespace samapi

#endif  // KESTRO_SAMAPI_RECORD_H_
