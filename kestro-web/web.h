// kestro-web: the callbook over HTTP. This part is pure: what a request
// target asks, the licence record of a SAM reply, and the bodies (HTML
// pages and JSON) made from what kestro and samd answered. server.cc runs
// it under libmicrohttpd.
#ifndef KESTRO_KESTRO_WEB_WEB_H_
#define KESTRO_KESTRO_WEB_WEB_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "search/query.h"

namespace kestro::web {

// The longest request target taken; a longer one is 414.
inline constexpr std::size_t kMaxTarget = 1024;
// The longest call a path may name (the BBS's own bound).
inline constexpr std::size_t kMaxCall = 10;

enum class Route {
  kHome,        // "/": the lookup and search forms
  kStylesheet,  // "/style.css"
  kCallPage,    // "/call/CALL"
  kSearchPage,  // "/search?FIELDS"
  kSearchApi,   // "/api/search?FIELDS"
  kHamdb,       // "/v1/CALL/json/APP"
  kCallook,     // "/CALL/json"
  kStatus,      // "/status"
  kStatusJson,  // "/status.json"
  kLookup,      // "/call?call=CALL": the home page's box, redirected to kCallPage
  kBad,         // `status` says which 4xx
};

// The search form's fields: the BBS's five (search/query.h's order) and a
// call pattern.
struct SearchForm {
  std::array<std::string, kSearchFields> fields;
  std::string pattern;
};

struct WebRequest {
  Route route = Route::kBad;
  int status = 400;    // kBad only: 400, 404 or 414
  std::string call;    // kCallPage, kHamdb, kCallook, kLookup: upper-cased
  SearchForm form;     // kSearchPage, kSearchApi: decoded, blanks trimmed
  std::string reason;  // kBad: one line for the client
};

// What the raw request target (path and query, as received) asks. A
// percent-escape that is bad or gives 00h or another control byte, a
// path segment "." or "..", an unknown path, a call that is not one, an
// unknown or repeated query key, or a field with a comma, is kBad; so is
// a target longer than kMaxTarget (414). "+" in the query is a blank.
WebRequest ParseTarget(std::string_view target);

// Decodes %XX escapes (and "+" as a blank when `plusIsBlank`). False on a
// bad escape, and on any decoded byte below 20h or 7Fh.
bool PercentDecode(std::string_view text, bool plusIsBlank, std::string* decoded);

// The request line that the BBS's search takes for the form: the pattern
// alone when one is given, else "S LAST,FIRST,CITY,STATE,ZIP" without the
// empty fields at its end. Empty when the form is empty.
std::string SearchLine(const SearchForm& form);

// The text escaped for HTML: & < > " ' as character references.
std::string HtmlEscape(std::string_view text);
// The text escaped as a URL path segment or query value (all but
// letters, digits and "-._~" as %XX).
std::string UrlEscape(std::string_view text);

// The licence record of a SAM call lookup (04h) reply, as the data holds
// it: texts without their 00h, dates as MM/DD/YYYY or empty.
struct Licence {
  std::string call;
  std::string classLetter;
  std::string lastName, firstName, middleInitial;
  std::string street, city, state, zip;
  std::string expires;
  std::string firstLicensed;
  std::string oldCall;  // from the 18h request; empty when none
};

// False when the reply does not hold a record of `call` in its call field
// (samd leaves the buffer as sent for a call it does not know).
bool DecodeLicence(const std::string& reply, const std::string& call, Licence* licence);

// The day of the year (1 = January 1) as MM/DD/YYYY; empty for day 0 or
// a day past the year's end.
std::string DateOfDay(int year, int day);

// The JSON bodies. A null licence is each service's "not found".
std::string HamdbJson(const Licence* licence);
std::string CallookJson(const Licence* licence);
// samd is not answering: each shape's own way to say so.
std::string HamdbUnavailableJson(const std::string& call);
std::string CallookUnavailableJson();

// The search's JSON: the line asked, each match's call and line, the
// count samd did not list ("N more"), and any message samd gave instead.
std::string SearchJson(const std::string& line, const std::string& answer);
// The JSON of a failure: {"error": TEXT}.
std::string ErrorJson(const std::string& text);

// The pages. Every text from kestro, samd or the request is escaped.
std::string HomePage();
std::string CallPage(const std::string& call, const std::string& kestroReply, bool answered,
                     const Licence* licence);
std::string SearchPage(const SearchForm& form, const std::string& answer);
std::string ErrorPage(int status, const std::string& text);
// `samd status --json`'s text as a page, or `error` when there is none.
std::string StatusPage(const std::string& statusJson, const std::string& error);

extern const char kStylesheet[];
// The Content-Security-Policy of every answer.
extern const char kContentSecurityPolicy[];

}  // namespace kestro::web

#endif  // KESTRO_KESTRO_WEB_WEB_H_
