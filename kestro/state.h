// kestro's program state: the values that live for the whole run. Each is
// set only where its owning module says; every operation that needs one
// takes the state by reference.
//
// The data members in PascalCase, here and in SamDescription (sam/sam.h),
// are the names of kestro's contract, kept so that code and contract read
// alike. Every other name follows docs/naming.md.
#ifndef KESTRO_KESTRO_STATE_H_
#define KESTRO_KESTRO_STATE_H_

#include <array>
#include <cstdint>
#include <string>

namespace kestro {

// The line break of every reply, log and screen line.
inline const std::string kCrlf = "\r\n";

// Version and credit line carried by the help and information replies.
extern const std::string kVersionLine;

// The four lines of KESTRO.CFG, processed.
// NOLINTBEGIN(readability-identifier-naming): the contract's names
struct Settings {
  std::string HelpPath;
  std::string WpPath;
  std::string WpFileMode;
  std::string SysopNote;
};
// NOLINTEND(readability-identifier-naming)

// Text-screen cursor, 1-based. Zero row and column mean "not known": the
// console then has no cursor to restore.
struct CursorPosition {
  int row = 0;
  int column = 0;
};

struct MonthEntry {
  std::string name;
  int days = 0;
};

// Optional data that the loaded SAM edition offers. A flag is only ever
// turned on.
// NOLINTBEGIN(readability-identifier-naming): the contract's names
struct SamFeatureFlags {
  bool SamBirthDateFeature = false;
  bool SamFirstLicensedFeature = false;
  bool SamExpiryFeature = false;
  bool SamCallChangeFeature = false;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): the contract's names
struct ProgramState {
  std::string CommandLine;
  std::string ReplyFileName;
  std::string UserName;
  std::string RequestText;
  Settings settings;
  std::string LastFileOpened;
  CursorPosition SavedCursor;
  std::array<MonthEntry, 12> MonthTable;

  bool SamPresent = false;
  std::string SamEdition;
  SamFeatureFlags SamFeatures;
  bool CallChanged = false;
  std::uint8_t SamMultiplexId = 0x99;
};
// NOLINTEND(readability-identifier-naming)

// Fills the twelve month names and day counts (February at 28).
void FillMonthTable(ProgramState& state);

}  // namespace kestro

#endif  // KESTRO_KESTRO_STATE_H_
