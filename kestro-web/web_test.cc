/*
 * Feeds fixed strings to the functions of web.h and compares the routes, statuses and strings that
 * come back, with no socket or file involved. Parsing and percent decoding run from tables of
 * cases. Reply builds a record reply in memory for the DecodeLicence tests to take apart again.
 * The JSON and page tests fill a Licence by hand, so a fault in decoding does not reach them.
 */
#include "kestro-web/web.h"

#include <gtest/gtest.h>

#include <string>

#include "samapi/api.h"
#include "samapi/record.h"

namespace kestro::web {
namespace {

// The loop compares status on kBad rows and call on the others, so the 0 or empty string in the
// other column just fills the row.
struct TargetCase {
  const char* target;
  Route route;
  int status;  // for kBad
  const char* call;
};

TEST(ParseTarget, Routes) {
  // The two codes split by kind. A broken escape, a control byte, a dot segment, an unknown or
  // repeated field, or a query on a page that takes none gives 400. A well-formed path that names
  // no page, or text that cannot be a call, gives 404. A slash in a call is a 400 when escaped in
  // the path and a 404 in the lookup field.
  const TargetCase cases[] = {
      {"/", Route::kHome, 0, ""},
      {"/style.css", Route::kStylesheet, 0, ""},
      {"/status", Route::kStatus, 0, ""},
      {"/status.json", Route::kStatusJson, 0, ""},
      {"/call/q1abc", Route::kCallPage, 0, "Q1ABC"},
      {"/call/%51%31ABC", Route::kCallPage, 0, "Q1ABC"},
      {"/call?call=k0qb", Route::kLookup, 0, "K0QB"},
      {"/call?call=+k0qb+", Route::kLookup, 0, "K0QB"},
      {"/Q1ABC/json", Route::kCallook, 0, "Q1ABC"},
      {"/v1/a5kv/json/mylogger", Route::kHamdb, 0, "A5KV"},
      {"/search", Route::kSearchPage, 0, ""},
      {"/api/search?last=smith", Route::kSearchApi, 0, ""},
      // Bad input, each a 4xx.
      {"/call/Q1ABC/..", Route::kBad, 400, ""},
      {"/../etc/passwd", Route::kBad, 400, ""},
      {"/%2e%2e/etc/passwd", Route::kBad, 400, ""},
      {"/call/%2E", Route::kBad, 400, ""},
      {"/call/Q1%00ABC", Route::kBad, 400, ""},
      {"/call/Q1%0aABC", Route::kBad, 400, ""},
      {"/call/Q1%zzABC", Route::kBad, 400, ""},
      {"/call/Q1ABC%", Route::kBad, 400, ""},
      {"/call/Q1ABC%4", Route::kBad, 400, ""},
      {"/call/Q1%2FABC", Route::kBad, 400, ""},
      {"/search?last=%00", Route::kBad, 400, ""},
      {"/search?last=sm%ith", Route::kBad, 400, ""},
      {"/search?last=a,b", Route::kBad, 400, ""},
      {"/search?last=a&last=b", Route::kBad, 400, ""},
      {"/search?nick=a", Route::kBad, 400, ""},
      {"/call/Q1<b>", Route::kBad, 404, ""},
      {"/call?call=k0qb/", Route::kBad, 404, ""},
      {"/call?call=k0qb/p", Route::kBad, 404, ""},
      {"/call?call=", Route::kBad, 404, ""},
      {"/call/Q1ABCDEFGHIJ", Route::kBad, 404, ""},
      {"/call/", Route::kBad, 404, ""},
      {"/v1/Q1ABC/json/", Route::kBad, 404, ""},
      {"/v1/Q1ABC/xml/app", Route::kBad, 404, ""},
      {"/nothing", Route::kBad, 404, ""},
      {"/?x=1", Route::kBad, 400, ""},
      {"/status?x", Route::kBad, 400, ""},
      {"/Q1ABC/json?x=1", Route::kBad, 400, ""},
      {"", Route::kBad, 400, ""},
      {"nopath", Route::kBad, 400, ""},
      {"http://host/", Route::kBad, 400, ""},
  };
  for (const TargetCase& c : cases) {
    const WebRequest r = ParseTarget(c.target);
    EXPECT_EQ(r.route, c.route) << c.target;
    if (c.route == Route::kBad) {
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_FALSE(r.reason.empty()) << c.target;
    } else {
      EXPECT_EQ(r.call, c.call) << c.target;
    }
  }
}

TEST(ParseTarget, LongTargetIs414) {
  // The As alone fill kMaxTarget, so the path before them puts the target over the bound. The
  // length is judged first: neither the overlong field's 400 nor the overlong call's 404 may
  // answer here.
  const std::string target = "/search?last=" + std::string(kMaxTarget, 'A');
  EXPECT_EQ(ParseTarget(target).status, 414);
  EXPECT_EQ(ParseTarget("/call/" + std::string(kMaxTarget, 'A')).status, 414);
  // At the bound the field's own bound answers.
  const std::string edge = "/search?last=" + std::string(kMaxTarget - 13, 'A');
  // The 13 is the length of the text before the As. If the two come apart the test stops, since
  // the next check needs a target exactly at the bound.
  ASSERT_EQ(edge.size(), kMaxTarget);
  EXPECT_EQ(ParseTarget(edge).status, 400);
}

TEST(ParseTarget, SearchFormFields) {
  const WebRequest r =
      ParseTarget("/search?last=van+d&first=&city=Spring%20field&state=il&zip=&call=");
  ASSERT_EQ(r.route, Route::kSearchPage);
  EXPECT_EQ(r.form.fields[kLast], "van d");
  EXPECT_EQ(r.form.fields[kCity], "Spring field");
  EXPECT_EQ(r.form.fields[kState], "il");
  EXPECT_EQ(r.form.pattern, "");
  // The order is last, first, city, state, zip. The empty first name keeps its comma so that the
  // city stays third, while the empty zip at the end adds none.
  EXPECT_EQ(SearchLine(r.form), "S van d,,Spring field,il");
  const WebRequest p = ParseTarget("/api/search?call=q1ab%3F&last=x");
  ASSERT_EQ(p.route, Route::kSearchApi);
  // A call pattern takes over the whole line and the last name is left out. The %3F arrives as a
  // question mark, and the letters keep their case.
  EXPECT_EQ(SearchLine(p.form), "q1ab?");
  EXPECT_EQ(SearchLine(SearchForm()), "");
  SearchForm zipOnly;
  zipOnly.fields[kZip] = "99045";
  EXPECT_EQ(SearchLine(zipOnly), "S ,,,,99045");
  // A field at the BBS's bound is taken, one past it is not.
  EXPECT_EQ(ParseTarget("/search?last=" + std::string(kMaxSearchField, 'A')).route,
            Route::kSearchPage);
  EXPECT_EQ(ParseTarget("/search?last=" + std::string(kMaxSearchField + 1, 'A')).status, 400);
}

TEST(PercentDecode, Escapes) {
  struct Case {
    const char* in;
    bool plus;
    bool ok;
    const char* out;
  };
  // The %2B row shows that the plus rule applies to the raw text: a plus that comes out of an
  // escape stays a plus. Control bytes are refused both escaped and raw, but bytes from 80h up
  // pass, here the two of a UTF-8 letter.
  const Case cases[] = {
      {"a%41b", false, true, "aAb"},
      {"%7e%7E", false, true, "~~"},
      {"a+b", true, true, "a b"},
      {"a+b", false, true, "a+b"},
      {"%2B", true, true, "+"},
      {"%", false, false, ""},
      {"%4", false, false, ""},
      {"%G1", false, false, ""},
      {"%00", false, false, ""},
      {"%1f", false, false, ""},
      {"%7F", false, false, ""},
      {"a\tb", false, false, ""},
      {"%C3%A9", false, true, "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(PercentDecode(c.in, c.plus, &out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(Escaping, HtmlAndUrl) {
  EXPECT_EQ(HtmlEscape("<b>A&B</b> \"q\" 'x'"),
            "&lt;b&gt;A&amp;B&lt;/b&gt; &quot;q&quot; &#39;x&#39;");
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(UrlEscape("Q1ABC"), "Q1ABC");
  EXPECT_EQ(UrlEscape("a b/&\"<"), "a%20b%2F%26%22%3C");
}

// Days count from 1. Day 161 of 2031 is June 10, since January to May have 151 days. Day 60 is
// February 29 in the leap year 2032 and March 1 in 2031. The year 2000 has a day 366 and 1900 has
// none; a day outside the year gives an empty string.
TEST(DateOfDay, Days) {
  EXPECT_EQ(DateOfDay(2031, 1), "01/01/2031");
  EXPECT_EQ(DateOfDay(2031, 161), "06/10/2031");
  EXPECT_EQ(DateOfDay(2032, 60), "02/29/2032");
  EXPECT_EQ(DateOfDay(2031, 60), "03/01/2031");
  EXPECT_EQ(DateOfDay(2000, 366), "12/31/2000");
  EXPECT_EQ(DateOfDay(1900, 366), "");
  EXPECT_EQ(DateOfDay(2031, 365), "12/31/2031");
  EXPECT_EQ(DateOfDay(2031, 366), "");
  EXPECT_EQ(DateOfDay(2031, 0), "");
}

// A 04h reply as samd leaves it: status 00h, the record at position 41.
std::string Reply(const std::string& call, const std::string& last) {
  std::string reply(samapi::kRecordReplySize, ' ');
  reply[samapi::kStatusPosition - 1] = '\0';
  // Overwrites in place and leaves the size alone. Positions count from 1, hence the minus 1. The
  // width is not checked, so a longer text would run into the bytes after the field.
  const auto put = [&reply](samapi::RecordField f, const std::string& text) {
    reply.replace(f.position - 1, text.size(), text);
  };
  put(samapi::kCallField, call);
  put(samapi::kClassField, "E");
  put(samapi::kLastNameField, last);
  // A shorter name is closed by a 00h right after its last letter; a name of full width has no
  // room for one.
  if (last.size() < samapi::kLastNameField.width)
    put({samapi::kLastNameField.position + last.size(), 1}, std::string(1, '\0'));
  // The explicit length keeps the 00h in the string; without it the constructor would stop before
  // it.
  put(samapi::kFirstNameField, std::string("Ann\0", 4));
  put(samapi::kMiddleInitialField, "Q");
  put(samapi::kStreetField, std::string("1 Main St\0", 10));
  put(samapi::kCityField, std::string("Sampleville\0", 12));
  put(samapi::kStateField, std::string("ZQ\0", 3));
  put(samapi::kZipField, std::string("00011\0", 6));
  put(samapi::kExpiryDayField, std::string("\xA1\x00", 2));  // day 161
  // A year is a single byte. The Record test expects 31 to come back as 2031 and the 85 below as
  // 1985, so the decoder has to pick the century.
  put(samapi::kExpiryYearField, std::string(1, 31));
  put(samapi::kFirstLicensedDayField, std::string("\x0A\x00", 2));
  put(samapi::kFirstLicensedYearField, std::string(1, 85));
  return reply;
}

TEST(DecodeLicence, Record) {
  Licence l;
  ASSERT_TRUE(DecodeLicence(Reply("Q1ABC ", "Sample"), "q1abc", &l));
  EXPECT_EQ(l.call, "Q1ABC");
  EXPECT_EQ(l.classLetter, "E");
  EXPECT_EQ(l.lastName, "Sample");
  EXPECT_EQ(l.firstName, "Ann");
  EXPECT_EQ(l.middleInitial, "Q");
  EXPECT_EQ(l.street, "1 Main St");
  EXPECT_EQ(l.city, "Sampleville");
  EXPECT_EQ(l.state, "ZQ");
  EXPECT_EQ(l.zip, "00011");
  EXPECT_EQ(l.expires, "06/10/2031");
  EXPECT_EQ(l.firstLicensed, "01/10/1985");
  // A last name that fills its width has no 00h after it.
  const std::string full(samapi::kLastNameField.width, 'W');
  // The same Licence is used again, so the decode must replace the old last name, and its reading
  // must stop at the field's width.
  ASSERT_TRUE(DecodeLicence(Reply("Q1ABC ", full), "Q1ABC", &l));
  EXPECT_EQ(l.lastName, full);
  EXPECT_EQ(l.firstName, "Ann");
}

TEST(DecodeLicence, NotARecordOfTheCall) {
  Licence l;
  EXPECT_FALSE(DecodeLicence(std::string(samapi::kRecordReplySize, ' '), "Q1ABC", &l));
  EXPECT_FALSE(DecodeLicence(std::string(samapi::kRecordReplySize, '\0'), "Q1ABC", &l));
  EXPECT_FALSE(DecodeLicence(Reply("Q1ABD ", "Sample"), "Q1ABC", &l));
  // The whole call must be equal: Q1AB begins the stored Q1ABC and is still refused.
  EXPECT_FALSE(DecodeLicence(Reply("Q1ABC ", "Sample"), "Q1AB", &l));
  // Every cut of the reply is refused or read within it.
  const std::string whole = Reply("Q1ABC ", "Sample");
  for (std::size_t n = 0; n < samapi::kRecordOffset + samapi::kRecordSize; ++n)
    EXPECT_FALSE(DecodeLicence(whole.substr(0, n), "Q1ABC", &l)) << n;
}

TEST(Json, NotFoundShapes) {
  EXPECT_EQ(CallookJson(nullptr), "{\"status\":\"INVALID\"}\n");
  EXPECT_EQ(HamdbJson(nullptr),
            "{\"hamdb\":{\"version\":\"1\",\"callsign\":{\"call\":\"NOT_FOUND\",\"class\":"
            "\"NOT_FOUND\",\"expires\":\"NOT_FOUND\",\"status\":\"NOT_FOUND\",\"grid\":"
            "\"NOT_FOUND\",\"lat\":\"NOT_FOUND\",\"lon\":\"NOT_FOUND\",\"fname\":\"NOT_FOUND\","
            "\"mi\":\"NOT_FOUND\",\"name\":\"NOT_FOUND\",\"suffix\":\"NOT_FOUND\",\"addr1\":"
            "\"NOT_FOUND\",\"addr2\":\"NOT_FOUND\",\"state\":\"NOT_FOUND\",\"zip\":\"NOT_FOUND\","
            "\"country\":\"NOT_FOUND\"},\"messages\":{\"status\":\"NOT_FOUND\"}}}\n");
}

TEST(Json, BytesThatAreNotUtf8) {
  Licence l;
  l.call = "Q1ABC";
  // FCh alone is not valid UTF-8. EF BF BD, the replacement character U+FFFD, must take its place
  // so that the JSON stays valid.
  l.lastName = "M\xFCller";
  const std::string json = HamdbJson(&l);
  EXPECT_NE(json.find("\"name\":\"M\xEF\xBF\xBDller\""), std::string::npos) << json;
  l.lastName = "a\"b\\c";
  EXPECT_NE(CallookJson(&l).find("\"name\":\"A\\\"B\\\\C\""), std::string::npos);
}

TEST(Json, Search) {
  // A match line is kept whole, with its first word repeated as call. The closing line turns into
  // the number 39 and not into a match or a message.
  EXPECT_EQ(SearchJson("S CAPPER",
                       "Q8AAB            AL CAPPER             CAPTOWN QX (added here)\n"
                       "39 more: narrow the search\n"),
            "{\"query\":\"S CAPPER\",\"matches\":[{\"call\":\"Q8AAB\",\"line\":\"Q8AAB          "
            "  AL CAPPER             CAPTOWN QX (added here)\"}],\"more\":39,\"message\":\"\"}\n");
  EXPECT_EQ(SearchJson("S NOBODY", "No call matches\n"),
            "{\"query\":\"S NOBODY\",\"matches\":[],\"more\":0,\"message\":\"No call matches\"}\n");
  EXPECT_EQ(SearchJson("S PR", "Search too wide: narrow it\n"),
            "{\"query\":\"S PR\",\"matches\":[],\"more\":0,\"message\":\"Search too wide: narrow "
            "it\"}\n");
}

TEST(Pages, EscapeEveryText) {
  Licence l;
  l.call = "Q1ABC";
  l.lastName = "<script>x</script>";
  l.city = "A&B";
  const std::string page = CallPage("Q1ABC", "Name <b>&amp;\n", true, &l);
  // The whole page is searched, so a bare b or script tag in the page's own markup would fail this
  // test too.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("Name &lt;b&gt;&amp;amp;"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("<td>A&amp;B</td>"), std::string::npos);
  SearchForm form;
  // The quote and bracket would close the input's value attribute and start a tag, so the quote
  // must be escaped as well.
  form.fields[kLast] = "\"><script>";
  const std::string search = SearchPage(form, "Q1ABC  Extra  ANN <I>\nNo <call>\n");
  EXPECT_EQ(search.find("<script>"), std::string::npos);
  EXPECT_EQ(search.find("<I>"), std::string::npos);
  EXPECT_NE(search.find("value=\"&quot;&gt;&lt;script&gt;\""), std::string::npos);
  EXPECT_NE(search.find("<a href=\"/call/Q1ABC\">"), std::string::npos);
  EXPECT_EQ(ErrorPage(400, "<x>").find("<x>"), std::string::npos);
  const std::string status = StatusPage("{\"edition\":\"<e>\",\"n\":{\"a\":\"<f>\"}}", "");
  EXPECT_EQ(status.find("<e>"), std::string::npos);
  EXPECT_EQ(status.find("<f>"), std::string::npos);
  EXPECT_NE(StatusPage("", "<why>").find("&lt;why&gt;"), std::string::npos);
}

}  // namespace
}  // namespace kestro::web
