// The sysop's county list: a CSV file with the header "zip,county", one
// 5-digit ZIP code and its county name a line.
#ifndef KESTRO_SAMD_COUNTIES_H_
#define KESTRO_SAMD_COUNTIES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace samd {

struct CountyList {
  std::vector<std::pair<std::string, std::string>> counties;  // zip, name
  std::uint64_t badZip = 0;                                   // lines without a 5-digit ZIP code
  std::uint64_t noName = 0;                                   // lines without a county name
  std::uint64_t duplicate = 0;  // a ZIP code given again; the first is kept
  std::uint64_t emptyLines = 0;
};

// Reads the file. Lines end in LF or CR LF; fields may be quoted with ".
// Columns after the second are ignored. A missing header is an error that
// names the file and line.
bool ReadCountyFile(const std::string& path, CountyList* list, std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_COUNTIES_H_
