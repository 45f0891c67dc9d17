// The White Pages lookup: naming and reading the BBS's tagged text files,
// and taking a call's record apart.
#ifndef KESTRO_KESTRO_WHITEPAGES_FIND_RECORD_H_
#define KESTRO_KESTRO_WHITEPAGES_FIND_RECORD_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "kestro/state.h"

namespace kestro {

inline constexpr std::size_t kMaxWpFileSize = 32767;
inline constexpr std::size_t kMinWpFileSize = 4;

enum class WpLookupOutcome { kFound, kNotFound, kNoAnswer };

struct WpRecord {
  std::string call;
  std::string homeBbs;
  std::string updated;
  std::string expires;
  std::string name;
  std::string zipcode;
  std::string location;
};

// The file name for a call: WpPath, the group digit, the call's last
// character (none when it is a blank), ".WP". False when the call's
// characters name no file (kNoAnswer); no file is touched.
bool WpFileName(const Settings& settings, const std::string& call, std::string* fileName);

// Finds the call's record in its White Pages file, which is only ever read.
// `record` is set for kFound only. Handles its own failures: any of them
// gives kNoAnswer, quietly, and nothing is thrown.
WpLookupOutcome FindWpRecord(const Settings& settings, const std::string& call, WpRecord* record);

// Cuts the record of `call` out of a White Pages file's whole text: from the
// first "C~" + call up to its line feed, plus one blank. kNotFound for a text
// under kMinWpFileSize bytes or without a match; kNoAnswer when no line feed
// follows the match. `recordText` is set for kFound only.
WpLookupOutcome CutRecordText(const std::string& fileText, const std::string& call,
                              std::string* recordText);

// The same cut made as the file's text comes, in pieces of any length:
// BeginRecordCut, then AddToRecordCut for each piece in order, then
// FinishRecordCut, which gives what CutRecordText gives for the whole text.
// Only the record is kept, and the few bytes a match may begin in.
struct WpRecordCut {
  std::string needle;      // "C~" + call
  std::string tail;        // while searching: the last bytes, shorter than needle
  std::string record;      // from the match on
  std::size_t length = 0;  // the bytes added
  bool matched = false;
  bool complete = false;  // the record's line feed has come
};
void BeginRecordCut(const std::string& call, WpRecordCut* cut);
void AddToRecordCut(WpRecordCut* cut, std::string_view piece);
WpLookupOutcome FinishRecordCut(const WpRecordCut& cut, std::string* recordText);

// Takes the seven tagged fields of a record text, in tag order.
void TakeWpFields(const std::string& recordText, WpRecord* record);

// The value of `tag` at its first occurrence in a record text: up to the
// next blank, or for "L~" to the end of the text. Empty when the tag is
// absent.
std::string TakeTaggedField(const std::string& recordText, const std::string& tag);
// Removes trailing bytes of code 32 or less.
void TrimTrailingControls(std::string* text);

}  // namespace kestro

#endif  // KESTRO_KESTRO_WHITEPAGES_FIND_RECORD_H_
