/*
 * Turns raw bytes into input for the parsers, lookups and answer builders of the programs, and
 * aborts through Require when a property of the result does not hold. Some targets compare against
 * a second, simpler model written here, others against a small database that Fixture builds once
 * per process and the samd targets share. Targets that put a memory file, a fixed year or a fuzzed
 * SAM in place must restore the real ones before returning, because the next input runs in the
 * same process. kFuzzTargets lists the entry points by name.
 */
#include "fuzz/targets.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "adapter/adapter.h"
#include "common/text.h"
#include "fuzz/memory_file.h"
#include "kestro-callbook/callbook.h"
#include "kestro-fbb-server/fbb_server.h"
#include "kestro-session/session.h"
#include "kestro-web/web.h"
#include "kestro-wp/wp_export.h"
#include "kestro/errors/errors.h"
#include "kestro/sam/sam_api.h"
#include "kestro/sam/sam_client.h"
#include "kestro/sam/sam_record.h"
#include "kestro/startup/startup.h"
#include "kestro/state.h"
#include "kestro/whitepages/build_answer.h"
#include "kestro/whitepages/find_record.h"
#include "platform/platform.h"
#include "samapi/answer.h"
#include "samapi/api.h"
#include "samapi/frame.h"
#include "samapi/record.h"
#include "samapi/table.h"
#include "samd/counties.h"
#include "samd/database.h"
#include "samd/edit.h"
#include "samd/filename.h"
#include "samd/import.h"
#include "samd/ised.h"
#include "samd/licence_record.h"
#include "samd/table.h"
#include "samd/uls.h"
#include "search/query.h"

namespace kestro::fuzz {
namespace {

// The explicit length keeps zero bytes inside the text, which a conversion from a C string would
// cut at.
std::string Bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

bool HasLowerCase(const std::string& text) {
  for (char c : text)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

// Every line feed ends a line with CR LF, and a non-empty text ends with one.
bool LinesEndInCrLf(const std::string& text) {
  // A CR on its own is allowed; what is refused is a line feed without a CR before it, and a last
  // line without an end. "A\r\nB" fails for its end, "A\n" for its middle, and an empty text
  // passes.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

// Takes bytes up to the first line feed (at most `limit` of them) as a
// short text, and the rest as the payload.
void SplitInput(const std::string& input, std::size_t limit, std::string* head, std::string* rest) {
  // The byte at the cut is dropped whether or not it is a line feed. With a limit of 12 and 20
  // bytes without a line feed, the head is bytes 0 to 11, byte 12 is skipped and the rest is the
  // last 7.
  std::size_t lf = input.find('\n');
  if (lf == std::string::npos || lf > limit) lf = input.size() < limit ? input.size() : limit;
  *head = input.substr(0, lf);
  *rest = lf < input.size() ? input.substr(lf + 1) : std::string();
}

// The SAM replies the fuzzer hands out, by function code.
std::string g_recordReply, g_countyReply, g_oldCallReply;
// FuzzedSam reads this and the replies above as globals, since its parameters carry nothing but
// the exchange. FuzzSamReplies sets them before it installs FuzzedSam.
std::uint8_t g_featureByte = 0;

// Overwrites in place and stops at the shorter of the two, so the buffer keeps its size and keeps
// its own bytes beyond a short reply.
void Serve(std::string* buffer, const std::string& reply) {
  for (std::size_t i = 0; i < buffer->size() && i < reply.size(); ++i) (*buffer)[i] = reply[i];
}

// Stands in for the SAM interface. The function code is the request's first byte; an unknown code
// leaves the buffer as it was, and AX changes in the presence check alone.
void FuzzedSam(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  // An empty request is the presence check: AL becomes kPresent and AH stays, which is what lets
  // the detection in FuzzSamReplies succeed for every input.
  if (request.empty()) {
    *ax = static_cast<std::uint16_t>((*ax & 0xff00) | samapi::kPresent);
    return;
  }
  switch (static_cast<unsigned char>(request[0])) {
    case samapi::kCallLookupFunction:
      Serve(buffer, g_recordReply);
      break;
    case samapi::kCountyFunction:
      Serve(buffer, g_countyReply);
      break;
    case samapi::kOldCallFunction:
      Serve(buffer, g_oldCallReply);
      break;
    case samapi::kFeatureBitsFunction:
      // The features belong at offset 4, so a buffer of four bytes or fewer gets nothing.
      if (buffer->size() > 4) (*buffer)[4] = static_cast<char>(g_featureByte);
      break;
    default:
      break;
  }
}

// Replaces the clock's year, so that an input gives the same result whenever it is replayed.
int FixedYear() { return 2026; }

// A fixed White Pages record for the layout step of FuzzSamReplies, where the SAM replies are what
// varies. It is passed for the not-found outcome as well.
WpRecord SampleRecord() {
  WpRecord record;
  record.call = "Q1ABC";
  record.homeBbs = "Q1BBS.#QX.QQ.NOAM";
  record.name = "Ann";
  record.zipcode = "99901";
  record.location = "Sampleville QX";
  record.updated = "940312";
  record.expires = "950312";
  return record;
}

// --- samd: a small database of fictional licences --------------------------

constexpr std::uint8_t kSamdId = 0x99;

// Filled once by BuildSamdFixture and then used as the expected truth by the samd targets, which
// must leave it unchanged. It owns the open database and closes it in its destructor, which is why
// copying is ruled out: a copy would close the same handle again.
struct SamdFixture {
  samd::Database db;
  samapi::TableReader table;
  std::string tableBytes;  // the whole table file
  std::vector<samd::SamRecord> records;
  std::vector<std::string> counties;
  std::string edition;
  std::uint8_t features = 0;
  // Every text the database can put into a buffer, for the check that
  // nothing else gets there.
  std::string texts;

  SamdFixture(const SamdFixture&) = delete;
  SamdFixture& operator=(const SamdFixture&) = delete;
  SamdFixture() = default;
  ~SamdFixture() { samd::CloseDatabase(&db); }
};

// Each step is checked, the close included, because buffered bytes may reach the disk only there
// and a full disk would show up at that point.
void WriteText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  Require(f != nullptr, "fixture file opens");
  Require(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "fixture file written");
  Require(std::fclose(f) == 0, "fixture file closed");
}

// One ULS line: `fields` by position, the rest empty, `count` in all.
std::string UlsLine(std::vector<std::pair<std::size_t, std::string>> fields, std::size_t count) {
  // Each position must be below `count`, as the index is not checked. The callers keep to it: the
  // highest are 23 of 30 for EN, 15 of 18 for AM and 8 of 51 for HD.
  std::vector<std::string> line(count);
  for (auto& [position, text] : fields) line[position] = std::move(text);
  std::string out;
  // Puts the separator before each field but the first, so empty fields at the end still show.
  // Fields 0 "HD" and 2 "X" with a count of 4 give "HD||X|" and CR LF.
  for (std::size_t i = 0; i < line.size(); ++i) out += (i ? "|" : "") + line[i];
  return out + "\r\n";
}

// The rows below are initialised by position, so a member moved or inserted here shifts their
// values without a compile error, most of the members being of one type.
struct FixtureLicence {
  const char* usi;
  const char* call;
  const char* licenceClass;
  const char* applicant;  // I individual, B club
  const char* entity;     // a club's name
  const char* first;
  const char* middle;
  const char* last;
  const char* street;
  const char* city;
  const char* zip;
  const char* expires;
  const char* previous;
};

// The rows differ on purpose in what they leave out or overfill: a nine-digit ZIP, a previous
// call, a club without a class, a call of three characters without street, city or expiry, and
// names longer than usual. A call added here must also be added to the list that BuildSamdFixture
// reads back, or the checks will not know it.
const FixtureLicence kFixtureLicences[] = {
    {"101", "QA1AAA", "E", "I", "", "ADA", "Q", "EXAMPLE", "100 SAMPLE STREET", "TESTVILLE",
     "000110001", "07/04/2031", ""},
    {"102", "QB2NEW", "G", "I", "", "BART", "", "PLACEHOLDER", "7 DUMMY ROAD", "MOCKTON", "00012",
     "01/02/2030", "QC3OLD"},
    {"103", "QA1CLB", "", "B", "FICTIONAL RADIO CLUB", "", "", "", "PO BOX 1, BUILDING 2",
     "TESTVILLE", "00099", "01/02/2030", ""},
    {"104", "Q1X", "T", "I", "", "CORA", "", "MOCK", "", "", "00011", "", ""},
    {"105", "QD4LNG", "A", "I", "", "MAXIMILIANUS", "Z", "LONGNAME-OF-THE-SAMPLE-FAMILY",
     "12345 EXTRAORDINARILY LONG SAMPLE AVENUE", "A VERY LONG CITY NAME HERE", "00012",
     "12/31/2029", "QE5PRV"},
};

// Builds the database in a temporary directory, opens it for lookups and
// removes the files: the open handle keeps the data.
void BuildSamdFixture(SamdFixture* f) {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestro-fuzz-samd-XXXXXX";
  // mkdtemp writes the real name over the X's, so it needs a writable buffer with a terminating
  // zero; the path is read back from that buffer afterwards.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  Require(::mkdtemp(name.data()) != nullptr, "fixture directory made");
  const std::string dir = name.data();
  std::string en, am, hd;
  // One licence becomes a line in each of the three files, tied together by the same identifier in
  // field 1 and the call in field 4.
  for (const FixtureLicence& l : kFixtureLicences) {
    en += UlsLine({{0, "EN"},
                   {1, l.usi},
                   {4, l.call},
                   {5, "L"},
                   {7, l.entity},
                   {8, l.first},
                   {9, l.middle},
                   {10, l.last},
                   {15, l.street},
                   {16, l.city},
                   {17, "ZQ"},
                   {18, l.zip},
                   {23, l.applicant}},
                  30);
    am += UlsLine({{0, "AM"}, {1, l.usi}, {4, l.call}, {5, l.licenceClass}, {15, l.previous}}, 18);
    hd += UlsLine({{0, "HD"}, {1, l.usi}, {4, l.call}, {5, "A"}, {7, "01/02/2020"}, {8, l.expires}},
                  51);
  }
  WriteText(dir + "/EN.dat", en);
  WriteText(dir + "/AM.dat", am);
  WriteText(dir + "/HD.dat", hd);
  WriteText(dir + "/counties.csv",
            "zip,county\n00011,Imaginary County\n00012,\"Placeholder, East\"\n"
            "00099,An Exceedingly Long County Name For A Small Buffer\n");
  samd::ImportOptions options;
  options.databasePath = dir + "/sam.db";
  options.ulsPath = dir;
  options.countiesPath = dir + "/counties.csv";
  samd::ImportSummary summary;
  std::string error;
  Require(samd::ImportDatabase(options, &summary, &error), "fixture imported");
  // Local data: dates the licence files lack, and a call added here.
  struct Edit {
    const char* call;
    bool add;
    std::vector<std::string> fields;
  };
  // Covers a full date, a date of a year alone, and a call that the licence files do not hold. The
  // flag says whether the call is added or must already be there.
  const Edit edits[] = {
      {"QA1AAA", false, {"birth=02/15/1961", "licensed=03/01/1980"}},
      {"Q1X", false, {"birth=1970"}},
      {"QX0NEW", true, {"last=NEWCOMER", "first=NELL", "class=T", "zip=00011", "birth=12/31/2000"}},
  };
  // The edits come after the import and before the answer table is written, so that the table and
  // the records read back below both contain them.
  for (const Edit& e : edits) {
    samd::LocalEdit edit;
    edit.call = e.call;
    std::string done;
    Require(samd::ParseEditFields(e.fields, &edit, &error), "fixture edit parsed");
    Require(samd::EditDatabase(options.databasePath, edit, e.add, &done, &error), "fixture edited");
  }
  Require(samd::OpenForLookups(options.databasePath, &f->db, &error), "fixture opened");
  Require(samd::WriteAnswerTable(options.databasePath, &error), "fixture table written");
  Require(samd::OpenAnswerTable(options.databasePath, &f->table, &error), "fixture table opened");
  {
    // Keeps the table's exact bytes, so that FuzzSamTable can tell when its input is this very
    // table. This has to happen before the directory is removed.
    std::FILE* in = std::fopen(samd::AnswerTablePath(options.databasePath).c_str(), "rb");
    Require(in != nullptr, "fixture table read");
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
      f->tableBytes.append(chunk, n);
    (void)std::fclose(in);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);

  // The expected records are read back from the database rather than built from the rows above, so
  // they hold the values as the import and the edits stored them.
  for (const char* call : {"QA1AAA", "QB2NEW", "QA1CLB", "Q1X", "QD4LNG", "QX0NEW"}) {
    samd::SamRecord record;
    bool found = false;
    Require(samd::FindRecord(f->db, call, &record, &found, &error) && found, "fixture call found");
    f->records.push_back(record);
    // The byte 01h between the texts keeps a call from being found across the seam of two
    // neighbours, where the end of one and the start of the next could spell it.
    f->texts += samd::RecordBytes(record) + '\x01' + record.previousCall + '\x01';
  }
  f->counties = {"Imaginary County", "Placeholder, East",
                 "An Exceedingly Long County Name For A Small Buffer"};
  for (const std::string& county : f->counties) f->texts += county + '\x01';
  std::string features;
  Require(samd::ReadMeta(f->db, "edition", &f->edition, &error), "edition read");
  Require(samd::ReadMeta(f->db, "features", &features, &error), "features read");
  // The features are stored as decimal text and cut to the one byte that an answer carries.
  f->features = static_cast<std::uint8_t>(ReadNumber(features));
  f->texts += f->edition;
}

// Builds at the first call and returns the same object from then on. The second static exists for
// its initialiser: the comma expression runs the build once and yields true. A build that fails
// aborts inside Require, so no half-filled fixture is returned.
SamdFixture& Fixture() {
  static SamdFixture fixture;
  static const bool kBuilt = (BuildSamdFixture(&fixture), true);
  (void)kBuilt;
  return fixture;
}

// Null means the call is not held, and CheckAnswer relies on that to tell the two cases apart. The
// pointer goes into `records`, so it lasts as long as that vector is not changed.
const samd::SamRecord* FixtureRecord(const SamdFixture& f, const std::string& call) {
  for (const samd::SamRecord& r : f.records)
    if (r.call == call) return &r;
  return nullptr;
}

// Strips blanks alone, from both ends, to undo the padding of fixed-width fields. A text of blanks
// gives an empty one.
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The low byte comes first: 01h 99h reads as 9901h. The caller must make sure that two bytes are
// there.
std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Checks the parse of `size` bytes against the frame layout, and returns
// the state.
samapi::FrameState CheckFrameParse(const std::uint8_t* data, std::size_t size, samapi::Exchange* ex,
                                   std::size_t* used) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const samapi::FrameState state = samapi::ParseRequestFrame(bytes, size, ex, used);
  // What the lengths that have arrived say.
  samapi::FrameState want = samapi::FrameState::kIncomplete;
  // A frame is AX, the request length n, the request, the buffer length m and the buffer, with two
  // bytes for AX and for each length. With n = 1 and m = 5 the total is 12. It stays 0 until m can
  // be read.
  std::size_t total = 0;
  if (size >= 4) {
    const std::size_t n = ReadU16(data + 2);
    // A length over its bound makes the frame invalid as soon as the length is readable, without
    // waiting for the bytes it announces. The same holds for m below.
    if (n > samapi::kMaxRequestBytes) {
      want = samapi::FrameState::kInvalid;
    } else if (size >= 6 + n) {
      const std::size_t m = ReadU16(data + 4 + n);
      total = 6 + n + m;
      if (m > samapi::kMaxBufferBytes) {
        want = samapi::FrameState::kInvalid;
      } else if (size >= total) {
        want = samapi::FrameState::kComplete;
      }
    }
  }
  Require(state == want, "frame state follows the lengths");
  if (state != samapi::FrameState::kComplete) return state;
  Require(*used == total && total <= size && total <= samapi::kMaxFrameBytes, "frame size");
  Require(ex->request.size() <= samapi::kMaxRequestBytes, "request within its bound");
  Require(ex->buffer.size() <= samapi::kMaxBufferBytes, "buffer within its bound");
  // Encoding the parsed exchange again must give the same bytes, which shows that the parser
  // dropped, moved or altered nothing.
  Require(samapi::EncodeRequestFrame(*ex) == std::string(bytes, total),
          "a frame re-encodes to its bytes");
  return state;
}

// The positions (0-based, end excluded) that an answer may change.
bool MayChange(std::uint8_t function, std::size_t i) {
  // Says where a change is permitted, not that one must happen; CheckAnswer compares the values
  // separately. An unknown function may change nothing.
  switch (function) {
    case samapi::kFeatureQueryFunction:
    case samapi::kFeatureBitsFunction:
      return i == 0 || i == 4;
    case samapi::kStatusFunction:
      return i == 0 || (i >= 3 && i < 3 + samapi::kEditionSize);
    case samapi::kCallLookupFunction:
      return i >= samapi::kRecordOffset && i < samapi::kRecordOffset + samapi::kRecordSize;
    case samapi::kCountyFunction:
      return i == 0 || i >= 4;
    case samapi::kCallChangeFunction:
      return i == 0 || (i >= 4 && i < 10);
    case samapi::kOldCallFunction:
      return i == 0 || (i >= 8 && i < 14);
    default:
      return false;
  }
}

// Checks one answer against the database.
void CheckAnswer(const SamdFixture& f, const samapi::Exchange& asked, std::uint16_t ax,
                 const std::string& buffer) {
  const std::string& before = asked.buffer;
  Require(buffer.size() == before.size(), "the buffer keeps its size");
  // The high byte of AX addresses the interface and the low byte says what is wanted. A frame with
  // another high byte has to come back unchanged, which the checks below cover through `request`.
  const bool ours = (asked.ax >> 8) == kSamdId;
  const std::uint8_t al = asked.ax & 0xFF;
  // The presence check is settled first because it is the one case in which AX itself changes: its
  // low byte becomes kPresent, and the buffer must stay.
  if (ours && al == samapi::kPresenceCheck) {
    Require(ax == (kSamdId << 8 | samapi::kPresent) && buffer == before, "presence check answered");
    return;
  }
  Require(ax == asked.ax, "AX kept");
  const bool request = ours && al == samapi::kRequest && !asked.request.empty();
  const std::uint8_t function = request ? static_cast<std::uint8_t>(asked.request[0]) : 0;
  // Compares byte by byte so that a stray write is caught wherever it lands, including in an
  // answer whose own fields are right.
  for (std::size_t i = 0; i < buffer.size(); ++i)
    if (buffer[i] != before[i])
      Require(request && MayChange(function, i), "only its fields change");
  if (!request) return;
  // A call asked for that the database does not hold never shows up.
  std::string call;
  // The three functions carry the call in different places of the request. For the others `call`
  // stays empty, and the checks that depend on it are passed over.
  if (function == samapi::kCallLookupFunction) call = samapi::CallOfRecordRequest(asked.request);
  if (function == samapi::kCallChangeFunction)
    call = samapi::CallOfCallField(asked.request, samapi::kCallChangeCallOffset);
  if (function == samapi::kOldCallFunction)
    call = samapi::CallOfCallField(asked.request, samapi::kOldCallCallOffset);
  const samd::SamRecord* held = FixtureRecord(f, call);
  // Short fuzzed calls can occur by chance in a name, in the edition or in the buffer as sent. The
  // check is made only when neither the database's texts nor that buffer contains the call, so
  // finding it afterwards means the answer put it there.
  if (!call.empty() && held == nullptr && f.texts.find(call) == std::string::npos &&
      before.find(call) == std::string::npos)
    Require(buffer.find(call) == std::string::npos, "an unknown call is not answered");
  const bool changed = buffer != before;
  switch (function) {
    case samapi::kCallLookupFunction: {
      if (held == nullptr) {
        Require(!changed, "no record for a call not held");
        break;
      }
      // The record laid out at position 41, and its call is the one asked.
      const std::string bytes = samd::RecordBytes(*held);
      // Lays the expected record over the buffer as it was sent and cuts it at the buffer's end: a
      // 45-byte buffer takes the first 5 bytes of the record. Comparing the whole buffer also
      // proves that the rest was left alone.
      std::string want = before;
      for (std::size_t i = 0; i < bytes.size() && samapi::kRecordOffset + i < want.size(); ++i)
        want[samapi::kRecordOffset + i] = bytes[i];
      Require(buffer == want, "the record of the call asked for");
      // The call fills a field of six bytes padded with blanks, so it is trimmed before it is
      // compared with the call asked for.
      if (buffer.size() >= samapi::kRecordOffset + 6)
        Require(Trimmed(buffer.substr(samapi::kRecordOffset, 6)) == call, "the stored call");
      break;
    }
    case samapi::kFeatureQueryFunction:
    case samapi::kFeatureBitsFunction:
      if (buffer.size() > 4)
        Require(static_cast<std::uint8_t>(buffer[4]) == f.features, "features");
      break;
    case samapi::kStatusFunction:
      // The edition takes 11 bytes from offset 3, hence the 14 bytes needed. It is filled up with
      // blanks or cut: an edition of 8 characters is followed by three blanks.
      if (buffer.size() >= 14)
        Require(buffer.substr(3, 11) == (f.edition + std::string(11, ' ')).substr(0, 11),
                "edition");
      break;
    case samapi::kCountyFunction:
      // An unchanged tail from offset 4 on means that no county was given, and then there is
      // nothing to check.
      if (buffer.size() > 5 && buffer.compare(4, std::string::npos, before, 4) != 0) {
        // A known county, cut to the buffer, ended by 00h.
        const std::size_t end = buffer.find('\0', 4);
        Require(end != std::string::npos, "county ended by 00h");
        const std::string county = buffer.substr(4, end - 4);
        bool known = false;
        // A shortened name is accepted only if its 00h is the buffer's last byte. In a 10-byte
        // buffer "Imaginary County" becomes "Imagi" and 00h at offset 9; the same five letters
        // followed by spare room would fail.
        for (const std::string& c : f.counties)
          known = known || (c.compare(0, county.size(), county) == 0 &&
                            (county.size() == c.size() || end + 1 == buffer.size()));
        Require(known, "a county the database holds");
      }
      break;
    case samapi::kCallChangeFunction:
    case samapi::kOldCallFunction: {
      if (buffer.empty()) break;
      const char status = buffer[0];
      Require(status == '\0' || status == '\x01', "call-change status");
      const std::size_t at = function == samapi::kCallChangeFunction ? 4 : 8;
      // The call is checked when the status is 00h and its six bytes fit; with status 01h, or in a
      // shorter buffer, there is no whole call to compare.
      if (status != '\0' || buffer.size() < at + 6) break;
      const std::string answered = Trimmed(buffer.substr(at, 6));
      bool known = false;
      // The two functions look in opposite directions. The call-change function is asked with the
      // old call and answers the present one, so QC3OLD gives QB2NEW; the old-call function is
      // asked with QB2NEW and gives QC3OLD.
      for (const samd::SamRecord& r : f.records) {
        if (function == samapi::kCallChangeFunction)
          known = known || (r.call == answered && r.previousCall == call);
        if (function == samapi::kOldCallFunction)
          known = known || (r.call == call && r.previousCall == answered);
      }
      Require(known, "a call change the database holds");
      break;
    }
    default:
      break;
  }
}
}  // namespace

// libconfig's scanner drops its string buffer when a file ends inside a
// string; the leak is the library's, of a few bytes per refused file.
// The sanitizer runtime's hook, named by it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" const char* __lsan_default_suppressions() { return "leak:libconfig.so\n"; }

// Unlike assert, this stays in force in a build with NDEBUG. The abort is what the fuzzer records
// as a crash for the input, and `what` names the property that failed.
void Require(bool condition, const char* what) {
  if (condition) return;
  (void)std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Cuts an arbitrary command tail and checks the parts that come out of it, starting from a fresh
// ProgramState so that nothing carries over between inputs.
void FuzzCommandTail(const std::uint8_t* data, std::size_t size) {
  const std::string tail = Bytes(data, size);
  ProgramState state;
  CutCommandLine(state, tail);
  const std::string& reply = state.ReplyFileName;
  // At least five characters, so that something stands before the extension.
  Require(reply.size() >= 5 && reply.compare(reply.size() - 4, 4, ".OUT") == 0,
          "reply name ends in .OUT");
  Require(reply.find(' ') == std::string::npos, "reply name has no blank");
  Require(reply.find('@') == std::string::npos, "reply name has no @");
  Require(state.RequestText.find('*') == std::string::npos, "request has no *");
  Require(state.UserName.find('>') == std::string::npos &&
              state.UserName.find(']') == std::string::npos,
          "user name has no closing mark");
  Require(!HasLowerCase(state.CommandLine) && !HasLowerCase(state.UserName) &&
              !HasLowerCase(state.RequestText),
          "command line is upper case");
  Require(state.CommandLine.size() <= tail.size(), "command line only shrinks");
  Require(state.CommandLine.find('\r') == std::string::npos &&
              state.CommandLine.find('\n') == std::string::npos &&
              state.CommandLine.find('\0') == std::string::npos,
          "command line stops at CR, LF and NUL");
  // If a byte of the line were used for both the request and the user name, the two lengths
  // together could exceed the line; the sum must not.
  Require(state.RequestText.size() + state.UserName.size() <= state.CommandLine.size(),
          "request and user name come from distinct parts of the line");
}

void FuzzConfiguration(const std::uint8_t* data, std::size_t size) {
  ServeMemoryFile(Bytes(data, size));
  ProgramState state;
  bool ended = false;
  // RunEnded is a regular outcome here, for a file that stops too early. It is caught so that the
  // platform is restored and the file name still checked; the settings may be half filled then, so
  // their checks are skipped.
  try {
    ReadConfiguration(state);
  } catch (const RunEnded&) {
    ended = true;  // SetupError: the file ended too early
  }
  RestoreLinuxPlatform();
  Require(state.LastFileOpened == "KESTRO.CFG", "config is the last file opened");
  if (ended) return;
  const Settings& s = state.settings;
  Require(!HasLowerCase(s.HelpPath) && !HasLowerCase(s.WpPath) && !HasLowerCase(s.WpFileMode),
          "paths and mode are upper case");
  Require(s.WpFileMode.size() <= 1, "mode is one character at most");
  Require(s.HelpPath.empty() || (s.HelpPath.front() != ' ' && s.HelpPath.back() != ' '),
          "help path is trimmed");
  Require(s.SysopNote.empty() || s.SysopNote.front() != ' ', "note has no leading blank");
  for (const std::string* text : {&s.HelpPath, &s.WpPath, &s.SysopNote})
    Require(text->find('\n') == std::string::npos, "settings hold no line feed");
  // Makes sure the reader left no file open; a file left behind would otherwise carry over to the
  // next input.
  Require(CloseAllFiles() == 0, "config file closed");
}

void FuzzWhitePages(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // The first byte's lowest bit picks the file naming mode and the second byte gives the length of
  // the typed call, 0 to 16. Of 30 input bytes with a second byte of 20, three are typed (20 % 17)
  // and 25 are the file.
  const bool singleFile = (data[0] & 1) != 0;
  // Any bytes may stand after "*" on the command line; the call is what
  // cutting the command line leaves of them.
  const std::size_t typed = std::min<std::size_t>(data[1] % 17, size - 2);
  ProgramState cut;
  CutCommandLine(cut, "@R17 <Q1USR> *" + Bytes(data + 2, typed));
  const std::string call = cut.RequestText;
  const std::string file = Bytes(data + 2 + typed, size - 2 - typed);

  // The pure steps: cutting the record and taking its fields.
  std::string recordText;
  // Runs the cut directly on the bytes; its result is the yardstick for the lookup through the
  // file reader further down.
  const WpLookupOutcome outcomeOfCut = CutRecordText(file, call, &recordText);
  WpRecord record;
  if (outcomeOfCut == WpLookupOutcome::kFound) {
    Require(recordText.compare(0, 2 + call.size(), "C~" + call) == 0, "record starts C~call");
    Require(recordText.back() == ' ' && recordText.find('\n') == std::string::npos,
            "record text is one line plus a blank");
    // In "C~Q1ABC " the first blank after the tag is at index 7, so the call is the 5 characters
    // from index 2. The blank that ends the record text makes sure that such a blank exists.
    TakeWpFields(recordText, &record);
    // The stored call: the record's text after "C~" up to its first blank.
    Require(record.call == recordText.substr(2, recordText.find(' ', 2) - 2),
            "found call is the stored call");
    // A typed call may contain a blank, while the stored call ends at its first one and is then
    // shorter than what was typed. The prefix check therefore applies to calls without a blank.
    if (call.find(' ') == std::string::npos)
      Require(record.call.compare(0, call.size(), call) == 0, "stored call begins with the call");
  }

  // The same through the file reader, naming included.
  ServeMemoryFile(file);
  Settings settings;
  settings.WpPath = "WP/";
  settings.WpFileMode = singleFile ? "S" : "N";
  WpRecord found;
  const WpLookupOutcome outcome = FindWpRecord(settings, call, &found);
  RestoreLinuxPlatform();
  std::string name;
  // A call that yields no file name must give no answer, whatever the memory file holds.
  if (!WpFileName(settings, call, &name)) {
    Require(outcome == WpLookupOutcome::kNoAnswer, "unnamed call gives no answer");
  } else if (file.size() <= kMaxWpFileSize) {
    // The two ways must agree up to the size limit. Above it they may differ, because the limit is
    // checked on the reader's side and the direct cut above took the bytes regardless.
    Require(outcome == outcomeOfCut, "reader agrees with the cut");
    if (outcome == WpLookupOutcome::kFound) Require(found.call == record.call, "same record");
  } else {
    Require(outcome == WpLookupOutcome::kNoAnswer, "oversized file gives no answer");
  }
  Require(CloseAllFiles() == 0, "file closed");

  ProgramState state;
  state.UserName = "Q1USR";
  SamDescription sam;
  std::string answer;
  // Lays the answer out with the stored call if there is one, else with the typed call, and with
  // an empty SAM description, so that the White Pages part is tested alone.
  LayoutCallAnswer(state, outcome, found, outcome == WpLookupOutcome::kFound ? found.call : call,
                   sam, &answer);
  if (outcome == WpLookupOutcome::kNoAnswer) Require(answer.empty(), "no answer text");
  // Values cannot hold a line feed, so every line of the answer is whole.
  Require(LinesEndInCrLf(answer), "answer lines end in CR LF");
}

void FuzzSamReplies(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  // One byte serves twice: whole, it is the feature byte that the fuzzed SAM reports, and its bit
  // 10h is the call-changed setting below.
  const std::uint8_t flags = data[0];
  std::string call, rest;
  SplitInput(Bytes(data + 1, size - 1), 12, &call, &rest);
  // Bringing the rest to exactly 800 bytes, padded with blanks or cut, lets the three replies be
  // taken at fixed places: 600, 100 and 100 bytes. Short inputs thus still fill all three.
  rest.resize(800, ' ');
  g_recordReply = rest.substr(0, 600);
  g_countyReply = rest.substr(600, 100);
  g_oldCallReply = rest.substr(700, 100);
  g_featureByte = flags;

  // Both replacements are global and are undone at the end of the function; a return added in
  // between would have to undo them too.
  SamApi().exchange = FuzzedSam;
  Platform().currentYear = FixedYear;
  ProgramState state;
  FillMonthTable(state);
  state.UserName = "Q1USR";
  SamDetectAndGreet(state);
  SamReadFeatures(state);
  // Set after the detection and the feature query, so that the input's bit decides, whatever those
  // steps left there.
  state.CallChanged = (flags & 0x10) != 0;
  Require(state.SamPresent, "the fuzzed API is present");

  // Describes the call afresh for each outcome, from a new copy of it, because SamDescribeCall
  // changes the text it is given to upper case.
  for (const WpLookupOutcome outcome : {WpLookupOutcome::kFound, WpLookupOutcome::kNotFound}) {
    std::string described = call;
    SamDescription sam;
    SamDescribeCall(state, &described, &sam);
    Require(described.size() == call.size(), "call keeps its length");
    for (char c : described) Require(c < 'a' || c > 'z', "call is upper-cased");
    if (!sam.SamColumnText.empty()) {
      Require(LinesEndInCrLf(sam.SamColumnText), "SAM column lines end in CR LF");
      // The mark must look like the text of a number that is not negative: a blank and then at
      // least one more character, as NumberText writes it.
      const std::string& mark = sam.SamDetails[7];
      Require(mark.size() >= 2 && mark[0] == ' ', "edit mark is number text");
    }
    std::string answer;
    LayoutCallAnswer(state, outcome, SampleRecord(), described, sam, &answer);
    Require(!answer.empty(), "an answer for Found and NotFound");
    Require(LinesEndInCrLf(answer), "answer lines end in CR LF");
  }
  RestoreLinuxPlatform();
  RestoreSamApi();
}

// Reads the input as a stream of up to eight frames, as a kept connection would deliver them, and
// answers each from the fixture's table. It stops at the first frame that is incomplete or
// invalid.
void FuzzSamdFrame(const std::uint8_t* data, std::size_t size) {
  SamdFixture& f = Fixture();
  // Frames one after another, as far as they are whole.
  std::size_t at = 0;
  for (int frames = 0; frames < 8 && at < size; ++frames) {
    samapi::Exchange ex;
    std::size_t used = 0;
    if (CheckFrameParse(data + at, size - at, &ex, &used) != samapi::FrameState::kComplete) break;
    // Every shorter prefix waits for more, and the exact frame is whole.
    for (std::size_t n = 0; n < used; ++n) {
      samapi::Exchange ignored;
      std::size_t ignoredSize = 0;
      Require(samapi::ParseRequestFrame(reinterpret_cast<const char*>(data + at), n, &ignored,
                                        &ignoredSize) == samapi::FrameState::kIncomplete,
              "a prefix of a frame is incomplete");
    }
    // Parses the frame again without the bytes behind it, to show that the result does not depend
    // on what follows in the stream.
    samapi::Exchange exact;
    std::size_t exactSize = 0;
    Require(CheckFrameParse(data + at, used, &exact, &exactSize) == samapi::FrameState::kComplete &&
                exactSize == used,
            "the frame alone is whole");
    // The answer is written over AX and the buffer, so copies are handed in and `ex` keeps the
    // exchange as asked. CheckAnswer needs both sides.
    std::uint16_t ax = ex.ax;
    std::string buffer = ex.buffer;
    Require(samapi::AnswerFromTable(f.table, kSamdId, &ax, ex.request, &buffer),
            "the table answers");
    CheckAnswer(f, ex, ax, buffer);
    // The same exchange gets the same answer.
    std::uint16_t againAx = ex.ax;
    // Starts over from the original buffer, not from the first answer, as otherwise leftovers of
    // that answer could hide a difference.
    std::string again = ex.buffer;
    Require(samapi::AnswerFromTable(f.table, kSamdId, &againAx, ex.request, &again) &&
                againAx == ax && again == buffer,
            "answers are repeatable");
    const std::string answer = samapi::EncodeAnswerFrame(ax, buffer);
    Require(answer.size() == 2 + ex.buffer.size() &&
                ReadU16(reinterpret_cast<const std::uint8_t*>(answer.data())) == ax &&
                answer.compare(2, std::string::npos, buffer) == 0,
            "an answer frame is AX and the buffer");
    at += used;
  }
}

// Printable ASCII with no blank at either end.
bool IsTrimmedAscii(const std::string& text) {
  // Bytes from 80h up are refused whether char is signed or not: signed they are negative and fall
  // below 20h, unsigned they are above 7Eh.
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

void FuzzUlsFile(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  struct Kind {
    const char* type;
    std::size_t minFields;
  };
  static const Kind kKinds[] = {{"EN", 24}, {"AM", 16}, {"HD", 9}};
  // The first byte picks the record type, so 4 gives AM (4 % 3 = 1), and the remaining bytes are
  // the file. The field minimum goes to the reader and is checked again on each record it returns.
  const Kind& kind = kKinds[data[0] % 3];
  // The file, in memory under a name the reader opens.
  static const int kMemoryFile = ::memfd_create("uls", MFD_CLOEXEC);
  Require(kMemoryFile >= 0, "memory file made");
  Require(::ftruncate(kMemoryFile, 0) == 0, "memory file emptied");
  std::size_t written = 0;
  // A write may take fewer bytes than offered, so the loop goes on from where it stopped. The
  // explicit offset makes the descriptor's own position irrelevant after the truncation.
  while (written < size - 1) {
    const ssize_t n =
        ::pwrite(kMemoryFile, data + 1 + written, size - 1 - written, static_cast<off_t>(written));
    Require(n > 0, "memory file written");
    written += static_cast<std::size_t>(n);
  }
  // Linux offers an open descriptor as a path here, which lets a reader that opens files by name
  // read the bytes from memory.
  const std::string path = "/proc/self/fd/" + std::to_string(kMemoryFile);
  samd::UlsFile file;
  std::string error;
  if (!samd::OpenUlsPath(path, std::string(kind.type) + ".dat", kind.type, kind.minFields, &file,
                         &error))
    return;
  std::uint64_t records = 0;
  for (;;) {
    bool got = false;
    // A record that cannot be read ends the loop but not the target: the counts after it must
    // still be right for the records read before the failure.
    if (!samd::NextUlsRecord(&file, &got, &error)) {
      Require(!error.empty(), "a failure says why");
      break;
    }
    if (!got) break;
    ++records;
    Require(file.fields.size() >= kind.minFields, "a record has its fields");
    Require(file.fields[0] == kind.type, "a record is of the file's type");
    Require(file.record.size() <= samd::kMaxUlsRecordBytes, "a record is bounded");
    Require(file.record.find('\n') == std::string::npos, "a record holds no line feed");
    for (std::string_view field : file.fields) {
      Require(field.find('|') == std::string_view::npos, "a field holds no |");
      Require(IsTrimmedAscii(samd::FieldText(field)), "field text is trimmed ASCII");
    }
    // The reader keeps the line where a record began apart from the last line read, so the first
    // may lag behind the second but not run ahead of it.
    Require(file.recordLine >= 1 && file.recordLine <= file.lineNumber,
            "a record begins on a line read");
  }
  Require(file.records == records, "every record is counted");
  Require(file.consumed <= file.size, "no more is read than the file holds");
  samd::CloseUlsFile(&file);
}

void FuzzCounties(const std::uint8_t* data, std::size_t size) {
  const std::string content = Bytes(data, size);
  ServeMemoryFile(content);
  samd::CountyList list;
  std::string error;
  const bool ok = samd::ReadCountyFile("counties.csv", &list, &error);
  RestoreLinuxPlatform();
  Require(CloseAllFiles() == 0, "county file closed");
  // Refusing the file is a valid result as long as a reason comes with it; the list is not looked
  // at in that case.
  if (!ok) {
    Require(!error.empty(), "a failure says why");
    return;
  }
  std::vector<std::string> zips;
  for (const auto& [zip, name] : list.counties) {
    Require(zip.size() == 5 && zip.find_first_not_of("0123456789") == std::string::npos,
            "a ZIP code is 5 digits");
    Require(!name.empty() && IsTrimmedAscii(name), "a county name is trimmed ASCII");
    zips.push_back(zip);
  }
  // Works on sorted copies of the ZIP codes, because duplicates stand side by side after sorting
  // and one pass finds them.
  std::sort(zips.begin(), zips.end());
  Require(std::adjacent_find(zips.begin(), zips.end()) == zips.end(), "each ZIP code once");
  // Counts one line more than there are line feeds, which covers a last line without an end. When
  // the file does end in a line feed the count is one too high, hence "at most" below. A header
  // and one county make 2 line feeds and 3 lines, against 1 + 1 counted.
  std::uint64_t lines = 1;
  for (char c : content) lines += c == '\n';
  Require(1 + list.counties.size() + list.badZip + list.noName + list.duplicate + list.emptyLines <=
              lines,
          "each line is counted once");
}

void FuzzEditFields(const std::uint8_t* data, std::size_t size) {
  // Splits the input at zero bytes into arguments, as they would come from a command line, which
  // cannot hold a zero byte itself. Starting with one empty argument guarantees that args[0]
  // exists for an empty input; reading stops once a seventeenth is opened.
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size && args.size() <= 16; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  samd::LocalEdit edit;
  std::string error;
  // The first argument is the call and must be parsed before the fields, because the check on the
  // previous call compares it with edit.call.
  if (!samd::ParseCallArgument(args[0], &edit.call, &error)) {
    Require(!error.empty(), "a refused call says why");
    return;
  }
  Require(samd::IsCallSign(edit.call), "the call is a call sign");
  const std::vector<std::string> fields(args.begin() + 1, args.end());
  if (!samd::ParseEditFields(fields, &edit, &error)) {
    Require(!error.empty(), "a refused field says why");
    return;
  }
  // Points at the optional itself, so that a field not given, which is skipped below, stays
  // distinct from a field given as empty, which is checked.
  struct Text {
    const std::optional<std::string>* value;
    std::size_t max;
  };
  const Text texts[] = {{&edit.firstName, samd::kFirstNameMax},
                        {&edit.middleInitial, 1},
                        {&edit.lastName, samd::kLastNameMax},
                        {&edit.street, samd::kStreetMax},
                        {&edit.city, samd::kCityMax},
                        {&edit.state, samd::kStateMax},
                        {&edit.licenceClass, 1},
                        {&edit.previousCall, 6}};
  for (const Text& t : texts) {
    if (!*t.value) continue;
    const std::string& value = **t.value;
    Require(value.size() <= t.max, "a field fits its width");
    for (char c : value)
      Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no control bytes");
    Require(value.empty() || (value.front() != ' ' && value.back() != ' '), "a field is trimmed");
  }
  if (edit.licenceClass && !edit.licenceClass->empty())
    Require((*edit.licenceClass)[0] >= 'A' && (*edit.licenceClass)[0] <= 'Z', "class is a letter");
  // An empty ZIP is accepted along with 5 or 9 digits; the postal-code form is judged by samd's
  // own test.
  if (edit.zip)
    Require(((edit.zip->empty() || edit.zip->size() == 5 || edit.zip->size() == 9) &&
             edit.zip->find_first_not_of("0123456789") == std::string::npos) ||
                samd::IsPostalCode(*edit.zip),
            "zip is 5 or 9 digits, or a Canadian postal code");
  if (edit.previousCall && !edit.previousCall->empty())
    Require(samd::IsCallSign(*edit.previousCall) && *edit.previousCall != edit.call,
            "previous is another call sign");
  for (const std::optional<samd::Date>* date : {&edit.birth, &edit.expires, &edit.licensed}) {
    // A date that was not given, or was given as empty and stored as 0, has no year or day to
    // check.
    if (!*date || **date == 0) continue;
    // The date is a decimal number of the form yyyymmdd, so dividing by 10000 leaves the year:
    // 19610215 gives 1961.
    Require(**date / 10000 >= 1800 && **date / 10000 <= 2199, "a date's year is in range");
    const int day = samd::DayOfYear(**date);
    Require(day >= 0 && day <= 366, "a date has a day of the year");
  }
  // What the record carries of it.
  samd::SamRecord record;
  // Fields not given become empty texts or 0, and the record must still come out at its fixed
  // length. This ties the width limits above to the layout: an accepted field that is too wide
  // would show here.
  record.call = edit.call;
  record.licenceClass = edit.licenceClass.value_or("");
  record.lastName = edit.lastName.value_or("");
  record.firstName = edit.firstName.value_or("");
  record.middleInitial = edit.middleInitial.value_or("");
  record.street = edit.street.value_or("");
  record.city = edit.city.value_or("");
  record.state = edit.state.value_or("");
  record.zip = edit.zip.value_or("");
  record.birth = edit.birth.value_or(0);
  record.expires = edit.expires.value_or(0);
  record.licensed = edit.licensed.value_or(0);
  record.previousCall = edit.previousCall.value_or("");
  Require(samd::RecordBytes(record).size() == samapi::kRecordSize, "the record has its size");
}

// Treats the input as an answer table file. Opening it may fail; once it is open, its content may
// give wrong answers, but the lookups must keep within the buffer and leave AX alone.
void FuzzSamTable(const std::uint8_t* data, std::size_t size) {
  SamdFixture& f = Fixture();
  const int fd = ::memfd_create("sam-table", MFD_CLOEXEC);
  Require(fd >= 0, "a memory file");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Require(n > 0, "the memory file takes the bytes");
    done += static_cast<std::size_t>(n);
  }
  samapi::TableReader table;
  if (!table.Open(fd)) return;
  // When the input happens to be the fixture's own table, the answers are also compared with the
  // fixture's. Other inputs can only be checked for form.
  const bool same = Bytes(data, size) == f.tableBytes;
  // Every kind of request, for calls and ZIPs the fixture holds and others.
  const std::string calls[] = {"QA1AAA", "QB2NEW", "QC3OLD", "QA1CLB", "Q1X", "QX0NEW", "QZ9ZZZ"};
  // The length is passed because the text holds zero bytes, at which a plain literal would end.
  // The requests below are built in the same way.
  const std::string county("\x15\0\0\0", 4);
  std::vector<std::string> requests = {std::string("\x16", 1), std::string("\x03", 1),
                                       county + "00011", county + "00099", county + "12345"};
  for (const std::string& call : calls) {
    requests.push_back(std::string("\x04\0\0\0\0?", 6) + call + std::string(1, '\0'));
    requests.push_back(std::string("\x17\0\0\0", 4) + call);
    requests.push_back(std::string("\x18\0\0\0\0\0", 6) + call);
  }
  for (const std::string& request : requests) {
    // No room at all, a buffer that cuts fields short, and a full one. At length 9 a six-byte call
    // at offset 4 has room for five bytes, and the record at offset 40 for none.
    for (const std::size_t length : {std::size_t{0}, std::size_t{9}, std::size_t{600}}) {
      std::uint16_t ax = 0x9901;
      std::string buffer(length, ' ');
      const bool answered = samapi::AnswerFromTable(table, kSamdId, &ax, request, &buffer);
      Require(buffer.size() == length && ax == 0x9901, "the buffer keeps its size and AX");
      // A lookup that gives up halfway must not leave a partial answer behind, so the buffer has
      // to be all blanks as it was handed in.
      if (!answered) Require(buffer == std::string(length, ' '), "a failed answer changes nothing");
      if (same) {
        std::uint16_t wantAx = 0x9901;
        std::string want(length, ' ');
        Require(samapi::AnswerFromTable(f.table, kSamdId, &wantAx, request, &want) && answered &&
                    want == buffer,
                "the fixture's own table answers as the fixture");
      }
    }
  }
}

// --- Host adapters and kestro-wp ---------------------------------------------

namespace {

bool NoNul(const std::string& text) { return text.find('\0') == std::string::npos; }

// Allows "/" as well, for calls such as Q1ABC/P, which sets it apart from IsCallByte further down.
// An empty text is not a call.
bool IsCallBytes(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/')) return false;
  return true;
}

// The first three bytes decide, in either case, so "/exit" counts as well as "/EX".
bool BeginsWithEx(const std::string& line) {
  return line.size() >= 3 && line[0] == '/' && (line[1] == 'E' || line[1] == 'e') &&
         (line[2] == 'X' || line[2] == 'x');
}

// True when `tags` holds letters of `order`, each at most once, in its order.
bool InOrder(const std::string& tags, const std::string& order) {
  // Searches for each letter from just behind the previous match, so a repeated or earlier letter
  // is not found again. Against "OENZL", "ONL" passes, while "NE" and "OO" fail.
  std::size_t at = 0;
  for (const char c : tags) {
    at = order.find(c, at);
    if (at == std::string::npos) return false;
    ++at;
  }
  return true;
}

bool IsSixDigits(const std::string& text) {
  return text.size() == 6 && text.find_first_not_of("0123456789") == std::string::npos;
}

// One White Pages line as kestro-wp writes it: "C~CALL Q~HOME O~YYMMDD
// E~YYMMDD", then N~, Z~ and L~ where they have a value, CR LF; every "~"
// is a tag's, and no value holds a control byte.
void CheckRecordLine(const std::string& line) {
  Require(line.size() >= 4 && line.compare(line.size() - 2, 2, "\r\n") == 0,
          "a White Pages line ends in CR LF");
  const std::string body = line.substr(0, line.size() - 2);
  for (const char c : body)
    Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no control byte in a line");
  std::string tags;
  std::vector<std::string> values;
  // Visits each "~" in turn and collects the tag letter before it and the text up to the next one.
  // A "~" inside a value would fail the check for a blank two places before it, unless it looks
  // just like a tag.
  for (std::size_t at = body.find('~'); at != std::string::npos; at = body.find('~', at + 1)) {
    Require(at >= 1 && (at == 1 || body[at - 2] == ' '), "a ~ follows a tag letter after a blank");
    // The previous value was cut at this "~" and so still ends in a blank and this tag's letter,
    // which are dropped: in "C~Q1A Q~B" the first value is "Q1A Q" and becomes "Q1A". The check
    // above has shown that both bytes are there.
    if (!values.empty()) values.back().resize(values.back().size() - 2);
    tags += body[at - 1];
    const std::size_t next = body.find('~', at + 1);
    values.push_back(
        body.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
  }
  // Has to come before the values are used: with C and Q present, values[0] exists and is the
  // call.
  Require(tags.compare(0, 2, "CQ") == 0 && InOrder(tags.substr(2), "OENZL"),
          "the tags are C, Q, then O, E, N, Z, L in order");
  Require(IsCallBytes(values[0]), "C~ is a call");
  for (std::size_t i = 1; i < tags.size(); ++i) {
    Require(!values[i].empty() && values[i].front() != ' ' && values[i].back() != ' ',
            "a value is trimmed");
    if (tags[i] == 'O' || tags[i] == 'E') Require(IsSixDigits(values[i]), "O~ and E~ are dates");
    if (tags[i] != 'L') Require(values[i].find(' ') == std::string::npos, "only L~ has blanks");
  }
}

// A time is kept only where it is plausible.
void CheckTimes(const wpexport::HostRecord& r) {
  // A time that was absent or not plausible is left unset, and that passes. Zero counts as not
  // plausible.
  for (const std::optional<std::int64_t>* time : {&r.modified, &r.seen})
    Require(!*time || (**time > 0 && **time <= wpexport::kLatestTime), "a kept time is plausible");
}

// The export plan of `records`: whole files of checked lines, each record
// written, dropped or counted as skipped.
void CheckPlan(const std::vector<wpexport::HostRecord>& records, bool single) {
  wpexport::ExportOptions options;
  options.single = single;
  // A fresh count, separate from the one the reader filled, so that the sum at the end is about
  // the planning step alone. Records the reader itself passed over are not in `records`.
  wpexport::Skipped skipped;
  const wpexport::ExportPlan plan = wpexport::PlanExport(records, options, &skipped);
  std::size_t lines = 0;
  std::string previousName;
  for (const wpexport::WpFile& file : plan.files) {
    Require(file.name.size() == 5 && file.name[0] >= '0' && file.name[0] <= '9' &&
                file.name.compare(2, 3, ".WP") == 0,
            "a White Pages file name");
    // A strict comparison proves the order and the absence of duplicates at once. It starts from
    // an empty name, which sorts before the first file's.
    Require(previousName < file.name, "files in name order, each once");
    previousName = file.name;
    Require(file.bytes.size() <= kMaxWpFileSize, "a file within kestro's limit");
    // Starts over in each file, since the calls are in order within a file and not across files.
    std::string previousCall;
    for (std::size_t at = 0; at < file.bytes.size();) {
      const std::size_t end = file.bytes.find('\n', at);
      Require(end != std::string::npos, "a file ends with a whole line");
      const std::string line = file.bytes.substr(at, end + 1 - at);
      CheckRecordLine(line);
      const std::string call = line.substr(2, line.find(' ') - 2);
      Require(previousCall < call, "lines in call order, each call once");
      previousCall = call;
      ++lines;
      at = end + 1;
    }
  }
  Require(lines == static_cast<std::size_t>(plan.records), "every line is counted");
  // Accounts for the input completely: a record that vanished without being written, dropped or
  // skipped would make the sum too small, and one counted twice would make it too large.
  Require(records.size() ==
              lines + plan.dropped.size() +
                  static_cast<std::size_t>(skipped.notACall + skipped.noHomeBbs + skipped.repeated),
          "every record is written, dropped or skipped");
}

}  // namespace

void FuzzFbbWpSys(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::string bytes = Bytes(data + 1, size - 1);
  // Form 0 hands the bytes over as they are, mostly to be refused for their length; forms 1 and 2
  // fill them up with zeros to whole records of 202 or 194 bytes so that the record reader is
  // reached.
  const std::size_t form = data[0] % 3;
  if (form != 0) {
    const std::size_t record = form == 1 ? 202 : 194;
    // Rounds up to a multiple of the record size: 203 bytes become 404 for records of 202, and an
    // empty text stays empty.
    bytes.resize((bytes.size() + record - 1) / record * record, '\0');
  }
  std::vector<wpexport::HostRecord> records;
  wpexport::Skipped skipped;
  std::string error;
  if (!wpexport::ReadFbbWp(bytes, &records, &skipped, &error)) {
    Require(!error.empty(), "a refused wp.sys says why");
    Require(records.empty(), "a refused wp.sys gives no records");
    return;
  }
  const std::size_t read = records.size() + static_cast<std::size_t>(skipped.deleted);
  // Either record size may explain the result, because some lengths fit both: 19594 bytes are 97
  // records of 202 or 101 of 194.
  Require((bytes.size() % 202 == 0 && read == bytes.size() / 202) ||
              (bytes.size() % 194 == 0 && read == bytes.size() / 194),
          "one record or one deletion per record of the file");
  for (const wpexport::HostRecord& r : records) {
    Require(!r.call.empty() && r.call.size() <= 7 && r.name.size() <= 13 &&
                r.homeBbs.size() <= 41 && r.zip.size() <= 9 && r.qth.size() <= 31,
            "fields within their widths");
    Require(NoNul(r.call) && NoNul(r.name) && NoNul(r.homeBbs) && NoNul(r.zip) && NoNul(r.qth),
            "fields end at their NUL");
    CheckTimes(r);
  }
  // Bit 4 of the first byte picks one file or several. The form came from the same byte's
  // remainder, so a first byte of 4 means form 1 with a single file.
  CheckPlan(records, (data[0] & 4) != 0);
}

void FuzzLinBpqWpCfg(const std::uint8_t* data, std::size_t size) {
  std::vector<wpexport::HostRecord> records;
  wpexport::Skipped skipped;
  std::string error;
  if (!wpexport::ReadLinBpqWp(Bytes(data, size), &records, &skipped, &error)) {
    Require(!error.empty(), "a refused WP.cfg says why");
    return;
  }
  for (const wpexport::HostRecord& r : records) {
    Require(!r.call.empty(), "a record has a call");
    CheckTimes(r);
  }
  // The input is the file in full, without a leading control byte, so the first byte of the text
  // doubles as the choice of mode. An empty input plans for several files.
  CheckPlan(records, size > 0 && (data[0] & 1) != 0);
}

void FuzzAdapterSettings(const std::uint8_t* data, std::size_t size) {
  const std::string text = Bytes(data, size);
  adapter::AdapterSettings settings;
  // A marker for both outcomes: after a refusal it must still be there, and after success it must
  // be gone, because it does not begin with "/" and would fail the check for an absolute path.
  settings.workdir = "unchanged";
  std::string error;
  if (!adapter::ParseSettings(text, &settings, &error)) {
    Require(!error.empty(), "a refused settings file says why");
    Require(settings.workdir == "unchanged", "a refused settings file changes nothing");
    return;
  }
  Require(!settings.workdir.empty() && settings.workdir[0] == '/', "workdir is absolute");
  std::vector<const std::string*> paths = {&settings.kestro, &settings.import, &settings.samapiDir};
  for (const std::string& help : settings.help) paths.push_back(&help);
  for (const std::string* path : paths)
    Require(path->empty() || (*path)[0] == '/', "a path setting is absolute");
  // Added after the loop on absolute paths: workdir has been checked on its own, and samapi is a
  // number, not a path. The checks that follow apply to all of them.
  paths.push_back(&settings.workdir);
  paths.push_back(&settings.samapi);
  for (const std::string* value : paths) {
    for (const char c : *value)
      Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a value has no control byte");
    Require(value->empty() || (value->back() != ' ' && value->back() != '\t'),
            "a value is trimmed");
    // Values must be copied from the file and not rewritten. A setting that is not given is empty,
    // and an empty text is found in every text.
    Require(text.find(*value) != std::string::npos, "a value comes from the file");
  }
  Require(settings.samapi.find_first_not_of("0123456789&HhABCDEFabcdef") == std::string::npos,
          "samapi is a number");
  Require(settings.host == adapter::Host::kAuto || settings.host == adapter::Host::kFbb ||
              settings.host == adapter::Host::kLinBpq,
          "host is auto, fbb or linbpq");
}

void FuzzFbbRequest(const std::uint8_t* data, std::size_t size) {
  const std::string text = Bytes(data, size);
  adapter::MailRequest request;
  std::string error;
  if (!adapter::ParseMailRequest(text, &request, &error)) {
    Require(!error.empty(), "a refused request says why");
    return;
  }
  Require(IsCallBytes(request.sender) && request.sender.size() <= 10 &&
              IsCallBytes(request.server) && request.server.size() <= 10,
          "sender and server are calls");
  for (const char c : request.title)
    Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "the title has no control byte");
  Require(request.calls.size() <= adapter::kMaxMailCalls, "calls within their bound");
  for (const std::string& asked : request.calls) {
    // A line that CallOfLine returns unchanged is a call; otherwise it has to be something the
    // search parser accepts. A line that is neither must not have reached the request.
    if (!asked.empty() && adapter::CallOfLine(asked) == asked) {
      Require(IsCallBytes(asked) && asked.size() <= 10, "an asked call is a call");
      continue;
    }
    // Else a search line, as samd is asked it.
    Require(ParseSearchRequest(asked).kind != SearchKind::kNone,
            "a body line asks for a call or a search");
    Require(
        asked.size() <= adapter::kMaxRequestBytes && asked.front() != ' ' && asked.back() != ' ',
        "a search line is trimmed and bounded");
    for (const char c : asked)
      Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "a search has no control byte");
  }
  // The reply: whatever the answer text, one whole message.
  const std::string message = adapter::ImportMessage(request, text);
  // The whole input also serves as the answer text for the reply, so CRs, 1Ah and lines with /EX
  // can be in it, and the message must come out clear of them.
  const std::string head = "SP " + request.sender + " < " + request.server + "\n";
  Require(message.compare(0, head.size(), head) == 0, "the reply goes to the sender");
  Require(
      message.size() >= head.size() + 5 && message.compare(message.size() - 5, 5, "\n/EX\n") == 0,
      "the reply ends with /EX");
  Require(message.find('\r') == std::string::npos && message.find('\x1a') == std::string::npos,
          "the reply holds no CR and no 1Ah");
  std::vector<std::string> lines;
  // The message was just shown to end in a line feed, so each search for a line end finds one and
  // the loop cannot run past the text.
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t end = message.find('\n', at);
    lines.push_back(message.substr(at, end - at));
    at = end + 1;
  }
  Require(lines.size() >= 3, "the reply has a header, a title and /EX");
  for (const char c : lines[1])
    Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "the reply title is one line");
  // Leaves out the header line and the final /EX. A line in between that began with /EX would end
  // the message early for the program that imports it.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    Require(!BeginsWithEx(lines[i]), "no line but the last begins with /EX");
}

void FuzzSessionLines(const std::uint8_t* data, std::size_t size) {
  const std::string stream = Bytes(data, size);
  // The model: CR LF, CR and LF each end a line.
  std::vector<std::string> want;
  std::string open;
  // The model works on the whole stream, where it can look ahead for the LF of a CR LF; the cutter
  // gets one byte at a time and must reach the same lines. "a\r\nb\n\r" gives "a", "b" and an
  // empty line.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (stream[i] == '\r' || stream[i] == '\n') {
      want.push_back(open);
      open.clear();
      if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') ++i;
    } else {
      open += stream[i];
    }
  }
  adapter::LineCutter cutter;
  std::size_t got = 0;
  for (const char c : stream) {
    // Feed returns true when a line is whole. The line and its flag then belong to the caller, who
    // must clear both before the next byte, as is done at the end of this loop.
    if (!cutter.Feed(c)) continue;
    Require(got < want.size(), "no more lines than the stream ends");
    const std::string& line = want[got++];
    // The cutter keeps the first kMaxSessionLine bytes and drops the rest of the line. A line of
    // exactly that length is whole and not too long.
    Require(cutter.line == line.substr(0, adapter::kMaxSessionLine), "a line is its bytes, cut");
    Require(cutter.tooLong == (line.size() > adapter::kMaxSessionLine),
            "tooLong says that bytes were dropped");
    cutter.line.clear();
    cutter.tooLong = false;
  }
  Require(got == want.size(), "every line end ends a line");
  Require(cutter.line == open.substr(0, adapter::kMaxSessionLine) &&
              cutter.tooLong == (open.size() > adapter::kMaxSessionLine),
          "the unended line is kept");
}

void FuzzCallbookLine(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  // The first two bytes give block lengths from 1 to 256, used in turn: with 3 and 5 the stream
  // arrives as 3, 5, 3, 5 bytes. This moves the line end to different places within a block.
  const std::size_t sizes[2] = {std::size_t{data[0]} + 1, std::size_t{data[1]} + 1};
  const std::string stream = Bytes(data + 2, size - 2);
  // The model: the bytes before the first CR or LF.
  const std::size_t end = stream.find_first_of("\r\n");
  // Without a line end `end` is npos and the whole stream is wanted, though the line must then be
  // reported as not whole.
  const std::string want = stream.substr(0, end);
  adapter::CallbookLine line;
  bool whole = false;
  std::size_t at = 0;
  for (int turn = 0; at < stream.size() && !whole; turn ^= 1) {
    const std::size_t n = std::min(sizes[turn], stream.size() - at);
    // Feeding stops at the block that completes the line. Bytes behind the line end in that block
    // must not show up in the text, which the comparison with `want` checks.
    whole = adapter::TakeCallbookBlock(std::string_view(stream).substr(at, n), &line);
    at += n;
  }
  Require(whole == (end != std::string::npos), "the line is whole at its first line end");
  Require(line.text == want.substr(0, adapter::kMaxCallbookLine), "a line is its bytes, cut");
  Require(line.tooLong == (want.size() > adapter::kMaxCallbookLine),
          "tooLong says that bytes were dropped");
}

namespace {

// A plain glob: "?" any one byte, "*" any run of bytes.
bool GlobMatches(std::string_view pattern, std::string_view text) {
  // A "*" first tries to match nothing and then takes one byte and tries again. That is slow for
  // several stars, but the caller cuts the pattern after its first one.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*')
    return GlobMatches(pattern.substr(1), text) ||
           (!text.empty() && GlobMatches(pattern, text.substr(1)));
  return !text.empty() && (pattern[0] == '?' || pattern[0] == text[0]) &&
         GlobMatches(pattern.substr(1), text.substr(1));
}

bool IsUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

void FuzzSearchQuery(const std::uint8_t* data, std::size_t size) {
  std::string line, call;
  // The first line, up to 200 bytes, is the search; what follows is a call to match patterns
  // against at the end.
  SplitInput(Bytes(data, size), 200, &line, &call);
  const SearchQuery q = ParseSearchRequest(line);
  if (q.kind == SearchKind::kFields) {
    for (const std::string& field : q.fields) {
      Require(field.size() <= kMaxSearchField, "a field is bounded");
      Require(!HasLowerCase(field), "a field is upper-cased");
      Require(field.empty() || (field.front() != ' ' && field.back() != ' '), "a field is trimmed");
      for (const char c : field)
        Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                "a field holds no control byte");
    }
    // A first name or a state alone is too little for a search; one of these three fields has to
    // narrow it.
    Require(!q.fields[kLast].empty() || !q.fields[kCity].empty() || !q.fields[kZip].empty(),
            "a search names a surname, a city or a ZIP");
    Require(q.pattern.empty(), "a search by fields has no pattern");
  } else {
    for (const std::string& field : q.fields)
      Require(field.empty(), "only a search by fields has fields");
  }
  if (q.kind == SearchKind::kPattern) {
    const std::string& p = q.pattern;
    // Counts the letters and digits, because "?" and "*" do not narrow a search and must not count
    // towards the minimum.
    std::size_t fixed = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const bool star = p[i] == '*';
      Require(IsUpperOrDigit(p[i]) || p[i] == '?' || (star && i + 1 == p.size()),
              "a pattern is letters, digits and \"?\", with \"*\" only last");
      fixed += IsUpperOrDigit(p[i]) ? 1 : 0;
    }
    const std::size_t length = !p.empty() && p.back() == '*' ? p.size() - 1 : p.size();
    Require(length <= kMaxPatternLength, "a pattern is bounded");
    Require(fixed >= kMinPatternFixed, "a pattern has enough fixed characters");
    Require(p.find('?') != std::string::npos || (!p.empty() && p.back() == '*'),
            "a pattern has a wildcard");
    // Spells out a call the pattern must match by putting Q for each "?" and leaving out the "*",
    // which may stand for nothing: "Q1?B*" gives "Q1QB".
    std::string example;
    for (const char c : p)
      if (c != '*') example.push_back(c == '?' ? 'Q' : c);
    Require(CallMatchesPattern(p, example), "a pattern matches the call it spells");
  } else {
    Require(q.pattern.empty(), "only a search by pattern has a pattern");
  }
  // Matching against the glob, for any pattern and call of the input.
  std::string pattern = line.substr(0, 8);
  const std::size_t star = pattern.find('*');
  if (star != std::string::npos) pattern.resize(star + 1);
  Require(CallMatchesPattern(pattern, call) == GlobMatches(pattern, call),
          "a pattern matches as a glob does");
}

void FuzzIsedList(const std::uint8_t* data, std::size_t size) {
  samd::IsedList list;
  samd::ParseIsedList(std::string_view(reinterpret_cast<const char*>(data), size), 20260102, &list);
  Require(list.date == 20260102, "the list keeps its date");
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    const samd::IsedRow& row = list.rows[i];
    Require(samd::IsCallSign(row.call), "a row's call is a call sign");
    // A strict comparison shows both that the rows are sorted and that no call appears twice.
    Require(i == 0 || list.rows[i - 1].call < row.call, "rows in call order, one a call");
    Require(row.licenceClass.empty() || row.licenceClass == "B" || row.licenceClass == "H" ||
                row.licenceClass == "D",
            "a class is Basic, Honours or Advanced");
    Require(row.zip.find(' ') == std::string::npos, "a postal code has no blank");
    Require(!row.club || row.firstName.empty(), "a club has no first name");
    for (const std::string* text :
         {&row.lastName, &row.firstName, &row.street, &row.city, &row.state, &row.zip}) {
      Require(!HasLowerCase(*text), "texts are upper-cased");
      for (const char c : *text) {
        const auto u = static_cast<unsigned char>(c);
        Require(u >= 0x20 && u < 0x7F, "texts are printable ASCII");
      }
      Require(text->empty() || (text->front() != ' ' && text->back() != ' '), "texts are trimmed");
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> skipped, notes;
  samd::IsedListReport(list, &skipped, &notes);
  for (const auto& line : skipped)
    Require(line.second > 0, "only what was passed over is reported");

  // The same bytes in pieces, of lengths that the bytes themselves give,
  // read as the whole.
  samd::IsedList pieces;
  // The second reading takes the same bytes through the incremental reader, where a row, or a
  // character of several bytes, can be split between two pieces.
  samd::IsedListReader reader(20260102, 0, &pieces);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0, n; at < size; at += n) {
    // Piece lengths run from 1 to 37 and depend on the byte at the cut, so "A" (65) gives 65 % 37
    // + 1 = 29 bytes. The cuts vary between inputs and are the same when an input is replayed.
    n = std::min<std::size_t>(size - at, 1 + static_cast<unsigned char>(text[at]) % 37);
    reader.Add(text.substr(at, n));
  }
  // Tells the reader that no more bytes follow, so that a last row without a line end can be
  // completed. The results are compared after this.
  reader.Finish();
  // Equal row counts must be established first, as the loop below uses one index for both lists.
  Require(pieces.digest == list.digest && pieces.rows.size() == list.rows.size(),
          "pieces read as the whole");
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    const samd::IsedRow a = list.rows[i], b = pieces.rows[i];
    Require(a.call == b.call && a.licenceClass == b.licenceClass && a.lastName == b.lastName &&
                a.firstName == b.firstName && a.street == b.street && a.city == b.city &&
                a.state == b.state && a.zip == b.zip && a.club == b.club,
            "a row read in pieces is the row read whole");
  }
  std::vector<std::pair<std::string, std::uint64_t>> skipped2, notes2;
  samd::IsedListReport(pieces, &skipped2, &notes2);
  Require(skipped2 == skipped && notes2 == notes, "pieces pass over what the whole does");
}

namespace {

bool IsCallByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The form as a query, every value escaped.
std::string FormQuery(const web::SearchForm& form) {
  // The keys stand in the order of form.fields, so the index pairs a key with its value. A changed
  // order would put the values into the wrong fields when FuzzWebRequest parses the query again.
  static constexpr const char* kKeys[kSearchFields] = {"last", "first", "city", "state", "zip"};
  std::string query = "call=" + web::UrlEscape(form.pattern);
  for (std::size_t i = 0; i < kSearchFields; ++i)
    query += std::string("&") + kKeys[i] + "=" + web::UrlEscape(form.fields[i]);
  return query;
}

}  // namespace

void FuzzWebRequest(const std::uint8_t* data, std::size_t size) {
  const std::string target = Bytes(data, size);
  const web::WebRequest r = web::ParseTarget(target);
  if (r.route == web::Route::kBad) {
    Require(r.status == 400 || r.status == 404 || r.status == 414,
            "a bad target is 400, 404 or 414");
    Require(!r.reason.empty(), "a bad target says why");
    // Works in both directions: a target over the limit must give 414, and 414 must not be given
    // for another reason.
    Require((r.status == 414) == (target.size() > web::kMaxTarget), "414 is for a long target");
    return;
  }
  Require(target.size() <= web::kMaxTarget, "a long target is refused");
  const bool withCall = r.route == web::Route::kCallPage || r.route == web::Route::kHamdb ||
                        r.route == web::Route::kCallook || r.route == web::Route::kLookup;
  // The inequality acts as an exclusive or: a route that takes a call must have one, and the other
  // routes must leave it empty.
  Require(withCall != r.call.empty(), "a call route, and only one, names a call");
  Require(r.call.size() <= web::kMaxCall, "a call is at most kMaxCall bytes");
  for (char c : r.call) Require(IsCallByte(c), "a call is upper-case letters and digits");
  if (withCall) {
    // Escapes the call and parses it again as a page address, which shows that links built from a
    // call lead back to the same call.
    const web::WebRequest again = web::ParseTarget("/call/" + web::UrlEscape(r.call));
    Require(again.route == web::Route::kCallPage && again.call == r.call,
            "a call's page names the call again");
  }
  const bool search = r.route == web::Route::kSearchPage || r.route == web::Route::kSearchApi;
  std::vector<const std::string*> texts = {&r.form.pattern};
  for (const std::string& f : r.form.fields) texts.push_back(&f);
  for (const std::string* t : texts) {
    Require(search || t->empty(), "only a search has fields");
    Require(t->size() <= kMaxSearchField, "a field is at most kMaxSearchField bytes");
    // A search line separates its fields by commas, so a comma inside a field would shift the
    // fields behind it.
    Require(t->find(',') == std::string::npos, "no field holds a comma");
    for (char c : *t)
      Require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no field holds a control byte");
    const std::string escaped = web::HtmlEscape(*t);
    Require(escaped.find_first_of("<>\"'") == std::string::npos, "escaped text has no markup");
  }
  if (!search) return;
  const std::string line = web::SearchLine(r.form);
  (void)ParseSearchRequest(line);
  // Goes through the page route even if the request came by the search API, because both fill the
  // same form. Fields and pattern must survive escaping and parsing unchanged.
  const web::WebRequest again = web::ParseTarget("/search?" + FormQuery(r.form));
  Require(again.route == web::Route::kSearchPage && again.form.fields == r.form.fields &&
              again.form.pattern == r.form.pattern,
          "the form's own query asks the same search");
  // Builds the page with the user's own text in the form and in the search line, and looks for a
  // script tag that could only have come from there.
  const std::string page = web::SearchPage(r.form, line);
  Require(page.find("<script") == std::string::npos, "no field makes markup on the page");
}

// Pairs each target's name with its function. fuzz_main.cc does not use the table but names the
// function at build time, so a new target needs an entry here to be found by name.
const FuzzTarget kFuzzTargets[] = {
    {"command_tail", FuzzCommandTail},   {"config", FuzzConfiguration},
    {"white_pages", FuzzWhitePages},     {"sam_replies", FuzzSamReplies},
    {"samd_frame", FuzzSamdFrame},       {"uls_file", FuzzUlsFile},
    {"counties", FuzzCounties},          {"edit_fields", FuzzEditFields},
    {"sam_table", FuzzSamTable},         {"fbb_wp_sys", FuzzFbbWpSys},
    {"linbpq_wp_cfg", FuzzLinBpqWpCfg},  {"adapter_settings", FuzzAdapterSettings},
    {"fbb_request", FuzzFbbRequest},     {"session_lines", FuzzSessionLines},
    {"search_query", FuzzSearchQuery},   {"ised_list", FuzzIsedList},
    {"callbook_line", FuzzCallbookLine}, {"web_request", FuzzWebRequest},
};
// Computed from the array, so it follows when an entry is added or removed.
const std::size_t kFuzzTargetCount = sizeof kFuzzTargets / sizeof kFuzzTargets[0];

}  // namespace kestro::fuzz
