// Byte-string helpers. Texts carry no encoding: only the bytes a-z and A-Z
// ever change case, and comparisons are on unsigned byte values.
#ifndef KESTRO_COMMON_TEXT_H_
#define KESTRO_COMMON_TEXT_H_

#include <cstdint>
#include <string>

namespace kestro {

// The blank, 20h. A tab is an ordinary character.
inline constexpr char kBlank = ' ';

// Changes a-z to A-Z in place; every other byte stays.
void UpperCase(std::string* text);
// Returns an upper-cased copy.
std::string UpperCased(const std::string& text);
// Changes A-Z to a-z in place; every other byte stays.
void LowerCase(std::string* text);

// Remove blanks (20h only) from one or both ends, in place.
void TrimLeadingBlanks(std::string* text);
void TrimTrailingBlanks(std::string* text);
void TrimBlanks(std::string* text);

// Byte-wise comparison on unsigned values; a prefix sorts first.
// Returns <0, 0 or >0.
int CompareBytes(const std::string& a, const std::string& b);

// True when `text` sorts after the text of one blank: its first byte is
// above 20h, or it is a blank followed by more text.
bool SortsAfterBlank(const std::string& text);

// True when the text holds a decimal digit 0-9 anywhere.
bool ContainsDigit(const std::string& text);

// Number-to-text form: a blank (zero or positive) or "-" (negative), then the
// decimal digits without leading zeros. 53 gives " 53", -5 gives "-5".
std::string NumberText(std::int64_t number);

// Reads a decimal number the way the program reads numeric text: leading
// blanks are skipped, an optional sign, then digits up to the first other
// character. A text without digits reads as 0. Saturates instead of
// overflowing.
std::int64_t ReadNumber(const std::string& text);

// The unsigned little-endian number in the `n` bytes (at most 8) from
// `bytes` on.
std::uint64_t LittleEndian(const char* bytes, std::size_t n);

// argv[1..] joined with single blanks.
std::string CommandTail(int argc, const char* const* argv);

}  // namespace kestro

#endif  // KESTRO_COMMON_TEXT_H_
