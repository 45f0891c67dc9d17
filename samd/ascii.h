// SAM answers are 7-bit text for packet radio. The licence files carry names
// in Latin-1, Windows-1252 and sometimes UTF-8; FoldToAscii turns them into
// plain ASCII.
#ifndef KESTRO_SAMD_ASCII_H_
#define KESTRO_SAMD_ASCII_H_

#include <string>
#include <string_view>

namespace samd {

// Bytes up to 7Fh stay. A well-formed UTF-8 sequence is one character; any
// other byte above 7Fh is one Windows-1252 character (Latin-1 above 9Fh).
// A Latin letter becomes its ASCII base letter, keeping its case (É and é
// become E and e, Ñ N, Ł L, Š S); the letters written as two are Æ AE, Œ OE,
// Ĳ IJ, Þ TH and ß SS (lower case ae, oe, ij, th, ss; ß is SS). Every other
// character becomes one "?".
std::string FoldToAscii(std::string_view bytes);

// True when every byte above 7Fh is part of a well-formed UTF-8 sequence or
// is a Latin-1 character (A0h to FFh): a byte of 80h to 9Fh outside UTF-8
// is a control in Latin-1, and no text of a Latin-1 list.
bool IsUtf8OrLatin1(std::string_view bytes);

}  // namespace samd

#endif  // KESTRO_SAMD_ASCII_H_
