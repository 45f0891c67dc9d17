// The SAM call record: what samd keeps for one call, and its bytes as the
// call-lookup reply carries them (the layout of samapi/record.h).
#ifndef KESTRO_SAMD_LICENCE_RECORD_H_
#define KESTRO_SAMD_LICENCE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "samapi/record.h"
#include "samapi/table.h"

namespace samd {

// A calendar date held as the number YYYYMMDD. MMDD is 0000 where only the
// year is known; 0 means no date.
using Date = std::int32_t;

// Reads "MM/DD/YYYY" (one-digit month and day allowed) into a date.
// Returns false for anything else, including a day that the month lacks.
bool ParseDate(std::string_view text, Date* date);

// The day of the year, 1 for January 1; 0 for no date or a year alone.
int DayOfYear(Date date);

// The next calendar day, days since 1 January 1970, and a date as
// "Mon 12 Jan 2026".
Date NextDay(Date date);
std::int64_t DayNumber(Date date);
std::string DayText(Date date);

// "Jan" to "Dec".
inline constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A call sign as the database keys it: 1 to 6 bytes of A-Z and 0-9.
using samapi::IsCallSign;

struct SamRecord {
  std::string call;          // upper case, as keyed
  std::string licenceClass;  // one letter, or empty
  std::string lastName;      // a club's name for a club station
  std::string firstName;
  std::string middleInitial;
  std::string street;
  std::string city;
  std::string state;
  std::string zip;
  Date birth = 0;
  Date expires = 0;
  Date licensed = 0;  // first licensed
  std::string previousCall;
  std::uint8_t editMark = samapi::kNotEdited;  // or kEditedHere, kAddedHere
};

// The record's size and place in the reply, and the longest text each
// field holds.
using samapi::kCityMax;
using samapi::kFirstNameMax;
using samapi::kLastNameMax;
using samapi::kPostalCodeSize;
using samapi::kRecordOffset;
using samapi::kRecordSize;
using samapi::kStateMax;
using samapi::kStreetMax;
using samapi::kZipMax;

// A Canadian postal code as the record holds it: A9A9A9, no blank.
bool IsPostalCode(std::string_view text);

// What the record's first- and last-name fields hold, before they are cut
// to their maxima. A record with a first name holds its names as they
// stand. Without one, a name longer than the last-name field is laid over
// both at a word boundary: its first words, at most kFirstNameMax bytes,
// in the first-name field and the rest in the last-name field, since a
// reader shows the first name, a blank and the last name. A name of up to
// kFirstNameMax + 1 + kLastNameMax bytes whose words fit so shows whole;
// a longer one is cut after the last word that fits (a first word longer
// than a field, where the field ends). Neither field then ends in a blank.
void NameFields(const SamRecord& record, std::string* first, std::string* last);

// The kRecordSize record bytes: text fields cut to their maxima and ended
// by 00h within their width (a postal code, IsPostalCode, is whole), the
// names as NameFields lays them, the call padded with blanks, birth-year
// bytes blank without a birth year.
std::string RecordBytes(const SamRecord& record);

// Lays the record into the reply buffer at its position, as far as the
// buffer reaches; the buffer keeps its size.
void WriteRecord(const SamRecord& record, std::string* buffer);

}  // namespace samd

#endif  // KESTRO_SAMD_LICENCE_RECORD_H_
