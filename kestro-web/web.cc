/*
 * Turns request targets into routes, and records and replies into HTML or JSON, without any
 * network or process work of its own. ParseTarget splits and decodes a target, then returns either
 * a route with its call or form, or a refusal built by Bad. SearchLine turns a form into the
 * command line that the search takes, and DecodeLicence turns samd's fixed-position reply into a
 * Licence. The page and JSON builders then format these values. Page inserts its body as it
 * stands, so each builder must pass outside text through HtmlEscape first, while the JSON builders
 * all end in Dump.
 */
#include "kestro-web/web.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "common/text.h"
#include "kestro/sam/sam_client.h"
#include "samapi/api.h"
#include "samapi/record.h"

namespace kestro::web {
namespace {

using Json = nlohmann::ordered_json;

// FCC texts are bytes: anything that is not UTF-8 becomes U+FFFD.
std::string Dump(const Json& json) {
  // The replace handler matters: by default the library throws on a string that is not valid
  // UTF-8. The -1 asks for compact output on one line.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Starts from a fresh request, so nothing parsed before the refusal is carried along.
WebRequest Bad(int status, const std::string& reason) {
  WebRequest request;
  request.route = Route::kBad;
  request.status = status;
  request.reason = reason;
  return request;
}

// Keeps empty parts and returns at least one part, even for empty text: "a//b" gives "a", "" and
// "b". The parts are views into the text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char mark) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(mark, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A call as a path or the call box names it: letters and digits, at most
// kMaxCall, upper-cased. No "/": a call's page must name it in one path
// segment.
bool TakeCall(const std::string& text, std::string* call) {
  *call = text;
  // The call is written before it is checked, so after a false return it holds the refused text
  // and must not be used.
  return call->size() <= kMaxCall && call->find('/') == std::string::npos &&
         adapter::UpperCaseCall(call);
}

// The query's fields for a search form; false with `*reason`.
bool TakeForm(std::string_view query, SearchForm* form, std::string* reason) {
  // The order is that of SearchForm's fields, which SearchLine joins by position; it must also
  // match the key table in SearchFormHtml.
  static constexpr const char* kKeys[kSearchFields] = {"last", "first", "city", "state", "zip"};
  // One slot for each field, and a last one for the "call" key, which fills the pattern.
  std::array<bool, kSearchFields + 1> seen{};
  if (query.empty()) return true;
  for (std::string_view pair : Split(query, '&')) {
    // Empty pairs are skipped, so a doubled or trailing "&" does no harm.
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key;
    std::string value;
    // A pair without "=" is a key with an empty value. Splitting comes before decoding, so an
    // escaped "&" or "=" stays part of the value.
    if (!PercentDecode(pair.substr(0, eq), true, &key) ||
        !PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                       true, &value)) {
      *reason = "bad percent-escape or control byte in the query";
      return false;
    }
    TrimBlanks(&value);
    // Assumes the pattern slot until one of the field names matches; the test after the loop then
    // refuses any key other than "call".
    std::size_t slot = kSearchFields;
    std::string* target = &form->pattern;
    for (std::size_t i = 0; i < kSearchFields; ++i) {
      if (key == kKeys[i]) {
        slot = i;
        target = &form->fields[i];
      }
    }
    if (slot == kSearchFields && key != "call") {
      *reason = "unknown query key";
      return false;
    }
    // A repeated key is refused even if its first value was empty.
    if (seen[slot]) {
      *reason = "a query key given twice";
      return false;
    }
    seen[slot] = true;
    // SearchLine joins the fields with commas, so a last name of "A,B" would be read as last name
    // A and first name B. The test runs on the decoded value and so catches %2C as well.
    if (value.find(',') != std::string::npos) {
      *reason = "a comma in a search field";
      return false;
    }
    // The limit counts bytes after decoding and trimming, not the characters as typed.
    if (value.size() > kMaxSearchField) {
      *reason = "a search field longer than " + std::to_string(kMaxSearchField);
      return false;
    }
    *target = value;
  }
  return true;
}

// Returns -1 for anything but a hex digit, which PercentDecode takes as a bad escape; "b" and "B"
// both give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Positions count from 1. Position 0 or one past the end reads as 0 instead of touching memory
// outside the reply.
std::uint8_t ByteAt(const std::string& reply, std::size_t position) {
  if (position == 0 || position > reply.size()) return 0;
  return static_cast<std::uint8_t>(reply[position - 1]);
}

// A text field: its bytes up to the first 00h within its width, blanks
// trimmed.
std::string TextField(const std::string& reply, samapi::RecordField field) {
  // Without this test substr would throw for a field that starts well past the end of a short
  // reply.
  if (field.position > reply.size()) return std::string();
  std::string text = reply.substr(field.position - 1, field.width);
  // Bytes after the first 00h are leftovers, not text: an 8-byte field holding "BOB", two blanks,
  // 00h and "xy" gives "BOB".
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  TrimBlanks(&text);
  return text;
}

int WordAt(const std::string& reply, samapi::RecordField field) {
  // The low byte comes first: 2Ch followed by 01h is 012Ch, or 300.
  return ByteAt(reply, field.position) | (ByteAt(reply, field.position + 1) << 8);
}

// A year's last two digits, as SAM keeps them: before 93 in this century.
int FullYear(int shortYear) { return shortYear < 93 ? 2000 + shortYear : 1900 + shortYear; }

std::string Upper(const std::string& text) { return UpperCased(text); }

// Skips empty words, so a missing middle initial leaves no double blank: "ANN", "" and "LEE" give
// "ANN LEE".
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Goes by the length of the postal code alone: six characters mean Canada, any other length that
// is not empty the United States, and no code means no country.
std::string Country(const Licence& l) {
  if (l.zip.size() == 6) return "Canada";
  return l.zip.empty() ? std::string() : "United States";
}

// Callook's words for a licence class.
std::string CallookClass(const std::string& letter) {
  // Letters outside this list give an empty class. CallookType reads the same letter, so a club
  // has type CLUB and no class.
  if (letter == "N") return "NOVICE";
  if (letter == "T") return "TECHNICIAN";
  if (letter == "P") return "TECHNICIAN PLUS";
  if (letter == "G") return "GENERAL";
  if (letter == "A") return "ADVANCED";
  if (letter == "E") return "EXTRA";
  return std::string();
}

// Any letter not listed, and an empty one, counts as a person.
std::string CallookType(const std::string& letter) {
  if (letter == "C") return "CLUB";
  if (letter == "M") return "MILITARY";
  if (letter == "R") return "RACES";
  return "PERSON";
}

const char kPageHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<link rel=\"stylesheet\" href=\"/style.css\">\n";

// Only the title is escaped here. The body goes in as markup, so the caller must already have
// escaped the data in it.
std::string Page(const std::string& title, const std::string& body) {
  return std::string(kPageHead) + "<title>" + HtmlEscape(title) +
         "</title>\n</head>\n<body>\n<header><a href=\"/\">Kestro White Pages</a> | "
         "<a href=\"/status\">Status</a></header>\n<main>\n" +
         body + "</main>\n</body>\n</html>\n";
}

std::string SearchFormHtml(const SearchForm& form) {
  static constexpr const char* kKeys[kSearchFields] = {"last", "first", "city", "state", "zip"};
  static constexpr const char* kLabels[kSearchFields] = {"Last name", "First name", "City", "State",
                                                         "ZIP"};
  std::string out = "<form action=\"/search\" method=\"get\" id=\"search\">\n<h2>Search</h2>\n";
  for (std::size_t i = 0; i < kSearchFields; ++i)
    out += std::string("<p><label for=\"") + kKeys[i] + "\">" + kLabels[i] +
           "</label><br><input id=\"" + kKeys[i] + "\" name=\"" + kKeys[i] + "\" maxlength=\"" +
           std::to_string(kMaxSearchField) + "\" value=\"" + HtmlEscape(form.fields[i]) +
           "\"></p>\n";
  // The pattern is sent as "call", the key TakeForm expects, but its id is "pattern" because the
  // lookup box on the home page already has the id "call".
  out +=
      "<p><label for=\"pattern\">or a call pattern (Q1AB?, Q1A*)</label><br>"
      "<input id=\"pattern\" name=\"call\" maxlength=\"10\" value=\"" +
      HtmlEscape(form.pattern) +
      "\"></p>\n<p><button type=\"submit\">Search</button></p>\n"
      "</form>\n";
  return out;
}

bool IsMoreLine(const std::string& line, long* count) {
  static const std::string kTail = " more: narrow the search";
  // The line must be longer than the tail, so at least one character is left to be the number.
  if (line.size() <= kTail.size() || line.compare(line.size() - kTail.size(), kTail.size(), kTail))
    return false;
  // "12 more: narrow the search" gives 12. Numbers of more than nine digits are capped so that
  // stol cannot overflow, and the count is left alone when the line does not match.
  const std::string digits = line.substr(0, line.size() - kTail.size());
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  *count = digits.size() > 9 ? 999999999 : std::stol(digits);
  return true;
}

// A match line starts with its call: letters and digits up to a blank.
bool IsMatchLine(const std::string& line, std::string* call) {
  const std::size_t blank = line.find(' ');
  // The position of the blank is also the length of the call, so "Q1AB SMITH" has its blank at 4
  // and yields "Q1AB".
  if (blank == 0 || blank == std::string::npos || blank > kMaxCall) return false;
  *call = line.substr(0, blank);
  for (char c : *call)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

// Nothing loads unless listed here. The pages use one stylesheet and forms sent to this server; an
// inline style, a script or an image added to a page would be blocked until this policy allows it.
const char kContentSecurityPolicy[] =
    "default-src 'none'; style-src 'self'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

const char kStylesheet[] =
    "body{font-family:sans-serif;margin:0 auto;max-width:48em;padding:0 1em;line-height:1.4}\n"
    "header{padding:.5em 0;border-bottom:1px solid #888}\n"
    "pre{white-space:pre-wrap;overflow-wrap:anywhere;background:#f4f4f4;padding:.5em}\n"
    "input{max-width:100%;font-size:1em}\n"
    "table{border-collapse:collapse}td,th{text-align:left;padding:.1em .6em .1em 0;"
    "vertical-align:top}\n"
    ".error{color:#a00}\n";

bool PercentDecode(std::string_view text, bool plusIsBlank, std::string* decoded) {
  decoded->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must be there, so a "%" or "%4" at the end of the text is refused.
      if (i + 2 >= text.size()) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An escaped plus, %2B, also ends up here and so
      // stays a plus.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      c = ' ';
    }
    // The test comes after decoding, so %0A is refused just like a raw line feed. The cast keeps
    // bytes from 80h up from being negative, and so refused, where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    decoded->push_back(c);
  }
  return true;
}

WebRequest ParseTarget(std::string_view target) {
  if (target.size() > kMaxTarget) return Bad(414, "request target too long");
  if (target.empty() || target[0] != '/') return Bad(400, "request target is not a path");
  const std::size_t mark = target.find('?');
  // Without a "?" the mark is npos and this takes the whole target.
  const std::string_view rawPath = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  if (query.find('#') != std::string_view::npos) return Bad(400, "fragment in the request");
  std::vector<std::string> segments;
  // The path is split before it is decoded, so an escaped slash cannot make a new segment; it
  // turns up inside a segment and is refused below.
  for (std::string_view raw : Split(rawPath.substr(1), '/')) {
    std::string segment;
    if (!PercentDecode(raw, false, &segment))
      return Bad(400, "bad percent-escape or control byte in the path");
    // Checked on the decoded text, so %2e%2e is caught as well as "..".
    if (segment == "." || segment == ".." || segment.find('/') != std::string::npos)
      return Bad(400, "path segment not allowed");
    segments.push_back(segment);
  }
  WebRequest request;
  const std::size_t n = segments.size();
  // Both helpers work on the request above by reference, so a call stored by withCall is part of
  // what needsNoQuery returns.
  const auto needsNoQuery = [&](Route route) {
    if (!query.empty()) return Bad(400, "this page takes no query");
    request.route = route;
    return request;
  };
  const auto withCall = [&](Route route, const std::string& segment) {
    // The call is checked before the query, so a bad call gives 404 even when a query follows it.
    if (!TakeCall(segment, &request.call)) return Bad(404, "not a call sign");
    return needsNoQuery(route);
  };
  // The target "/" leaves an empty path after its slash, which Split returns as a single empty
  // segment.
  if (n == 1 && segments[0].empty()) return needsNoQuery(Route::kHome);
  if (n == 1 && segments[0] == "style.css") return needsNoQuery(Route::kStylesheet);
  if (n == 1 && segments[0] == "status") return needsNoQuery(Route::kStatus);
  if (n == 1 && segments[0] == "status.json") return needsNoQuery(Route::kStatusJson);
  if ((n == 1 && segments[0] == "search") ||
      (n == 2 && segments[0] == "api" && segments[1] == "search")) {
    request.route = n == 1 ? Route::kSearchPage : Route::kSearchApi;
    std::string reason;
    if (!TakeForm(query, &request.form, &reason)) return Bad(400, reason);
    return request;
  }
  if (n == 1 && segments[0] == "call") {
    SearchForm form;
    std::string reason;
    // Reuses the search form's parser for the one key "call". The loop below then refuses the
    // other fields if they have a value; an empty one passes.
    if (!TakeForm(query, &form, &reason)) return Bad(400, reason);
    std::string call = form.pattern;
    for (const std::string& f : form.fields)
      if (!f.empty()) return Bad(400, "unknown query key");
    if (!TakeCall(call, &request.call)) return Bad(404, "not a call sign");
    request.route = Route::kLookup;
    return request;
  }
  if (n == 2 && segments[0] == "call") return withCall(Route::kCallPage, segments[1]);
  // Comes after the /call/ rule, so /call/json is handled as a call page and does not reach this
  // test.
  if (n == 2 && segments[1] == "json") return withCall(Route::kCallook, segments[0]);
  // The last segment, the client's own name, must not be empty but is otherwise ignored.
  if (n == 4 && segments[0] == "v1" && segments[2] == "json" && !segments[3].empty())
    return withCall(Route::kHamdb, segments[1]);
  return Bad(404, "no such page");
}

std::string SearchLine(const SearchForm& form) {
  // A pattern takes precedence; any fields filled in beside it are ignored.
  if (!form.pattern.empty()) return form.pattern;
  // Counts the fields up to the last one filled in. Empty ones before it keep their commas because
  // position gives the meaning: last name SMITH and state OH make "S SMITH,,,OH".
  std::size_t last = kSearchFields;
  while (last > 0 && form.fields[last - 1].empty()) --last;
  if (last == 0) return std::string();
  std::string line = "S ";
  for (std::size_t i = 0; i < last; ++i) {
    if (i > 0) line += ',';
    line += form.fields[i];
  }
  return line;
}

// Escapes both kinds of quote as well, so the result also fits inside a quoted attribute, as the
// form values need.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, so that the shift below gives 0 to 15 for each byte: a blank is 20h and becomes
    // "%20".
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Takes the day of the year, counted from 1, and subtracts whole months until the rest fits: day
// 45 less January's 31 is 14, so 02/14. A day below 1 or past the end of the year gives an empty
// string.
std::string DateOfDay(int year, int day) {
  if (day <= 0) return std::string();
  int month = 0;
  while (month < 12) {
    const int length = samapi::DaysInMonth(year, month + 1);
    if (day <= length) break;
    day -= length;
    ++month;
  }
  if (month == 12) return std::string();
  char text[32];
  (void)std::snprintf(text, sizeof text, "%02d/%02d/%04d", month + 1, day, year);
  return text;
}

bool DecodeLicence(const std::string& reply, const std::string& call, Licence* licence) {
  // A shorter reply cannot hold a whole record, so nothing is decoded from it.
  if (reply.size() < samapi::kRecordOffset + samapi::kRecordSize) return false;
  std::string stored = TextField(reply, samapi::kCallField);
  // The record must be for the call asked about, ignoring case. On a mismatch the caller's licence
  // is left as it was.
  if (UpperCased(stored) != UpperCased(call)) return false;
  *licence = Licence();
  licence->call = UpperCased(stored);
  licence->classLetter = TextField(reply, samapi::kClassField);
  // A last name may fill its width, with no 00h after it.
  licence->lastName = TextField(reply, samapi::kLastNameField);
  licence->firstName = TextField(reply, samapi::kFirstNameField);
  licence->middleInitial = TextField(reply, samapi::kMiddleInitialField);
  licence->street = TextField(reply, samapi::kStreetField);
  licence->city = TextField(reply, samapi::kCityField);
  licence->state = TextField(reply, samapi::kStateField);
  licence->zip = TextField(reply, samapi::kZipField);
  const int expiryDay = WordAt(reply, samapi::kExpiryDayField);
  const int expiryYear = ByteAt(reply, samapi::kExpiryYearField.position);
  // Day 0 means no date. The year is reduced to two digits before the century is chosen: 31 gives
  // 2031, 95 gives 1995, and 125 becomes 25 and gives 2025.
  if (expiryDay != 0) licence->expires = DateOfDay(FullYear(expiryYear % 100), expiryDay);
  const int firstDay = WordAt(reply, samapi::kFirstLicensedDayField);
  const int firstYear = ByteAt(reply, samapi::kFirstLicensedYearField.position);
  // This year byte counts from 1900 instead, so 98 is 1998 and 105 is 2005; a zero in the day or
  // the year leaves the date empty.
  if (firstDay != 0 && firstYear != 0)
    licence->firstLicensed = DateOfDay(1900 + firstYear, firstDay);
  return true;
}

std::string HamdbJson(const Licence* l) {
  static constexpr const char* kKeys[] = {"call",  "class", "expires", "status", "grid",   "lat",
                                          "lon",   "fname", "mi",      "name",   "suffix", "addr1",
                                          "addr2", "state", "zip",     "country"};
  Json sign = Json::object();
  if (l == nullptr) {
    for (const char* key : kKeys) sign[key] = "NOT_FOUND";
  } else {
    // The values pair with kKeys by position, so a key added or moved there needs the same change
    // here. Fields the record does not hold are sent as empty strings.
    const std::string values[] = {
        l->call, l->classLetter, l->expires,       "",          "", "",
        "",      l->firstName,   l->middleInitial, l->lastName, "", l->street,
        l->city, l->state,       l->zip,           Country(*l)};
    for (std::size_t i = 0; i < std::size(kKeys); ++i) sign[kKeys[i]] = values[i];
  }
  Json body = Json::object();
  body["version"] = "1";
  body["callsign"] = sign;
  body["messages"] = Json{{"status", l == nullptr ? "NOT_FOUND" : "OK"}};
  return Dump(Json{{"hamdb", body}});
}

std::string HamdbUnavailableJson(const std::string& call) {
  Json body = Json::object();
  body["version"] = "1";
  // Sends back the call as asked, since there is no record to take it from.
  body["callsign"] = Json{{"call", call}};
  body["messages"] = Json{{"status", "SERVER_ERROR"}};
  return Dump(Json{{"hamdb", body}});
}

std::string CallookJson(const Licence* l) {
  // A null record means samd does not know the call, and the status is then the only member.
  if (l == nullptr) return Dump(Json{{"status", "INVALID"}});
  Json out = Json::object();
  out["status"] = "VALID";
  out["type"] = CallookType(l->classLetter);
  out["current"] = Json{{"callsign", l->call}, {"operClass", CallookClass(l->classLetter)}};
  out["previous"] = Json{{"callsign", l->oldCall}, {"operClass", ""}};
  out["trustee"] = Json{{"callsign", ""}, {"name", ""}};
  out["name"] = Upper(JoinWords({l->firstName, l->middleInitial, l->lastName}));
  // Separators are added only after something else: city, state and ZIP give "TOWN, ST 12345", but
  // without a city the line starts at the state.
  std::string line2 = Upper(l->city);
  if (!l->state.empty()) line2 += (line2.empty() ? "" : ", ") + Upper(l->state);
  if (!l->zip.empty()) line2 += (line2.empty() ? "" : " ") + Upper(l->zip);
  out["address"] = Json{{"line1", Upper(l->street)}, {"line2", line2}, {"attn", ""}};
  out["location"] = Json{{"latitude", ""}, {"longitude", ""}, {"gridsquare", ""}};
  out["otherInfo"] = Json{{"grantDate", ""},
                          {"expiryDate", l->expires},
                          {"lastActionDate", ""},
                          {"frn", ""},
                          {"ulsUrl", ""}};
  return Dump(out);
}

// JsonLookup sends this when samd gave no answer, so that a client does not take the failure for
// the INVALID of an unknown call.
std::string CallookUnavailableJson() { return Dump(Json{{"status", "UPDATING"}}); }

std::string SearchJson(const std::string& line, const std::string& answer) {
  Json matches = Json::array();
  long more = 0;
  std::string message;
  for (std::string_view raw : Split(answer, '\n')) {
    const std::string text(raw);
    if (text.empty()) continue;
    std::string call;
    if (IsMoreLine(text, &more)) continue;
    // Once a message line has been seen, later lines join the message even if they start like a
    // match, so running text is not taken for calls.
    if (message.empty() && IsMatchLine(text, &call)) {
      matches.push_back(Json{{"call", call}, {"line", text}});
    } else {
      message += (message.empty() ? "" : "\n") + text;
    }
  }
  Json out = Json::object();
  out["query"] = line;
  out["matches"] = matches;
  out["more"] = more;
  out["message"] = message;
  return Dump(out);
}

std::string ErrorJson(const std::string& text) { return Dump(Json{{"error", text}}); }

// The lookup box sends its value as "call" to /call, which ParseTarget checks and Answer then
// redirects to the call's page.
std::string HomePage() {
  return Page("Kestro White Pages",
              "<h1>Kestro White Pages</h1>\n"
              "<form action=\"/call\" method=\"get\" id=\"lookup\">\n<h2>Look up a call</h2>\n"
              "<p><label for=\"call\">Call sign</label><br><input id=\"call\" name=\"call\" "
              "maxlength=\"10\"> <button type=\"submit\">Look up</button></p>\n</form>\n" +
                  SearchFormHtml(SearchForm()));
}

std::string CallPage(const std::string& call, const std::string& kestroReply, bool answered,
                     const Licence* licence) {
  std::string body = "<h1>" + HtmlEscape(call) + "</h1>\n";
  if (!answered) {
    body += "<p class=\"error\">" + HtmlEscape(adapter::kNotAvailableLine) + "</p>\n";
  } else {
    body +=
        "<h2>What the BBS answers</h2>\n<pre id=\"answer\">" + HtmlEscape(kestroReply) + "</pre>\n";
  }
  // The table does not depend on kestro's reply, so it can appear under the not-available line
  // when only samd answered.
  if (licence != nullptr) {
    const std::pair<const char*, std::string> rows[] = {
        {"Call", licence->call},
        {"Class", samapi::LicenceClassWord(licence->classLetter)},
        {"Name", JoinWords({licence->firstName, licence->middleInitial, licence->lastName})},
        {"Street", licence->street},
        {"City", licence->city},
        {"State", licence->state},
        {"ZIP", licence->zip},
        {"Expires", licence->expires},
        {"First licensed", licence->firstLicensed},
        {"Old call", licence->oldCall}};
    body += "<h2>Licence record</h2>\n<table id=\"licence\">\n";
    // Fields without a value get no row.
    for (const auto& [label, value] : rows)
      if (!value.empty())
        body += std::string("<tr><th>") + label + "</th><td>" + HtmlEscape(value) + "</td></tr>\n";
    body += "</table>\n";
  }
  // The last segment of the HamDB link is there because ParseTarget refuses that route with an
  // empty client name.
  body += "<p><a href=\"/v1/" + UrlEscape(call) +
          "/json/kestro-web\">HamDB JSON</a> | <a href=\"/" + UrlEscape(call) +
          "/json\">Callook JSON</a></p>\n";
  return Page(call, body);
}

std::string SearchPage(const SearchForm& form, const std::string& answer) {
  std::string body = "<h1>Search</h1>\n";
  std::string list;
  std::string notes;
  for (std::string_view raw : Split(answer, '\n')) {
    const std::string text(raw);
    if (text.empty()) continue;
    std::string call;
    long more = 0;
    // A match becomes a link to the call's page, with the rest of its line kept as it is. A "more"
    // line goes into the notes as text, where SearchJson turns it into a number, and after the
    // first note nothing is listed as a match.
    if (!IsMoreLine(text, &more) && notes.empty() && IsMatchLine(text, &call))
      list += "<li><a href=\"/call/" + UrlEscape(call) + "\"><code>" + HtmlEscape(call) +
              "</code></a><code>" + HtmlEscape(text.substr(call.size())) + "</code></li>\n";
    else
      notes += HtmlEscape(text) + "\n";
  }
  if (!list.empty()) body += "<ul id=\"matches\">\n" + list + "</ul>\n";
  if (!notes.empty()) body += "<pre id=\"notes\">" + notes + "</pre>\n";
  return Page("Search", body + SearchFormHtml(form));
}

std::string ErrorPage(int status, const std::string& text) {
  return Page("Error " + std::to_string(status), "<h1>Error " + std::to_string(status) +
                                                     "</h1>\n<p class=\"error\">" +
                                                     HtmlEscape(text) + "</p>\n");
}

std::string StatusPage(const std::string& statusJson, const std::string& error) {
  std::string body = "<h1>Status</h1>\n";
  // With exceptions turned off, empty or malformed text gives a discarded value. That is not an
  // object, so it takes the error branch below.
  const Json status = Json::parse(statusJson, nullptr, false);
  if (!status.is_object()) {
    return Page("Status", body + "<p class=\"error\">samd status gave no report: " +
                              HtmlEscape(error) + "</p>\n");
  }
  body += "<table id=\"status\">\n";
  // The rows keep the report's own order, because Json is the ordered variant.
  for (const auto& [key, value] : status.items()) {
    // A string is shown without its JSON quotes; any other value, nested objects included, is
    // shown as compact JSON text.
    const std::string text = value.is_string()
                                 ? value.get<std::string>()
                                 : value.dump(-1, ' ', false, Json::error_handler_t::replace);
    body += "<tr><th>" + HtmlEscape(key) + "</th><td>" + HtmlEscape(text) + "</td></tr>\n";
  }
  body += "</table>\n";
  return Page("Status", body);
}

}  // namespace kestro::web
