// Reading Canada's list of amateur certificates, as ISED publishes it
// (amateur_delim.zip, or the amateur_delim.txt it holds): a header row,
// then one certificate a line in 18 fields separated by ";", 8-bit text,
// CR LF or LF. The list is whole each time: a call it lacks is not licensed.
#ifndef KESTRO_SAMD_ISED_H_
#define KESTRO_SAMD_ISED_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "samd/licence_files.h"
#include "samd/record.h"

namespace samd {

// The member of the zip that holds the list.
inline constexpr char kIsedMember[] = "amateur_delim.txt";
inline constexpr std::size_t kIsedFields = 18;
// A list far larger than this (the real one is some 7 MB) is not the list.
inline constexpr std::size_t kMaxIsedListBytes = 64u << 20;

// The class letters of Canadian certificates, which US data never uses:
// the highest qualification held.
inline constexpr char kIsedBasic = 'B';
inline constexpr char kIsedHonours = 'H';
inline constexpr char kIsedAdvanced = 'D';

// One certificate, in the licence row's terms: ASCII text (accents folded
// as ULS names are), upper case; a club's name, address and city for a
// club call; the postal code without blanks.
struct IsedRow {
  std::string call;
  std::string licenceClass;  // kIsedBasic..., or empty without a qualification
  std::string lastName;      // the surname, or the club's name
  std::string firstName;
  std::string street;
  std::string city;
  std::string state;  // the province or territory
  std::string zip;    // the postal code
  bool club = false;
};

// Rows kept compact, for a list of millions of short rows: each row's
// texts one after another in one string, each after its length.
class IsedRows {
 public:
  // Named as a container's are.
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::size_t size() const { return at_.size(); }
  // NOLINTNEXTLINE(readability-identifier-naming)
  bool empty() const { return at_.empty(); }
  IsedRow operator[](std::size_t i) const;
  std::string_view Call(std::size_t i) const;
  // Whether a row of `call` is held; the rows must be in call order.
  bool Holds(std::string_view call) const;
  void Add(const IsedRow& row);
  // Room for the rows of a list of `bytes` bytes, taken from the system
  // only as the rows fill it.
  void Reserve(std::size_t bytes);
  // Puts the rows in call order, one row a call: the first added of each.
  // The others are counted and named in `*repeated`.
  void SortByCall(OddRows* repeated);

 private:
  std::string bytes_;
  std::vector<std::size_t> at_;  // where each row begins in bytes_
};

struct IsedList {
  IsedRows rows;             // sorted by call, one row a call
  Date date = 0;             // of the list file (the zip's member, or the text file)
  std::uint64_t digest = 0;  // of the list's bytes: a list that did not change has the same
  // What was passed over, and what was read in a tolerant way.
  OddRows fewFields, manyFields, badCall, repeated, oddBytes;
  std::uint64_t blankCall = 0, emptyLines = 0;
};

// Reads a list's text in pieces of any size, a row at a time: what it
// keeps is the rows, compact, and one line at most.
class IsedListReader {
 public:
  // `list` is emptied, and filled as the text comes; `size`, where not 0,
  // is that of the whole text.
  IsedListReader(Date date, std::size_t size, IsedList* list);
  void Add(std::string_view bytes);
  // After the last piece: the last line, then the rows in call order.
  void Finish();

 private:
  void Line(std::string_view line);
  IsedList* list_;
  std::string partial_;  // the start of a line that a piece cut
  std::size_t lineNumber_ = 0;
};

// Reads the list from a zip holding kIsedMember, or from the text itself.
// False only when the file cannot be read, or is a zip without the list;
// bad rows are counted.
bool ReadIsedList(const std::string& path, IsedList* list, std::string* error);

// Reads the list from its whole text; `date` is the list's date.
void ParseIsedList(std::string_view text, Date date, IsedList* list);

// Appends what was passed over, and what was read in a tolerant way, as
// (what, count) lines of a summary; only non-zero counts.
void IsedListReport(const IsedList& list,
                    std::vector<std::pair<std::string, std::uint64_t>>* skipped,
                    std::vector<std::pair<std::string, std::uint64_t>>* notes);

}  // namespace samd

#endif  // KESTRO_SAMD_ISED_H_
