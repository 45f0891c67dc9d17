// kestro-wp: Kestro's White Pages files from the host BBS's own data, FBB's
// binary wp.sys or LinBPQ's libconfig WP.cfg.
#ifndef KESTRO_KESTRO_WP_WP_EXPORT_H_
#define KESTRO_KESTRO_WP_WP_EXPORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kestro::wpexport {

// One user's White Pages data as the host keeps it ("first" fields).
struct HostRecord {
  std::string call;
  std::string name;
  std::string homeBbs;
  std::string zip;
  std::string qth;
  std::int64_t modified = 0;  // Unix time
  std::int64_t seen = 0;      // Unix time
};

// Why records were left out.
struct Skipped {
  int deleted = 0;    // an empty call (FBB), no call at all (LinBPQ)
  int noHomeBbs = 0;  // the host keeps no home BBS for it
  int notACall = 0;   // a call kestro cannot look up
  int repeated = 0;   // a second record of one call; the newest is kept
};

// FBB's wp.sys: 202-byte records (64-bit times) or 194-byte ones (32-bit),
// told apart by the file size. Records with an empty call are skipped.
bool ReadFbbWp(const std::string& bytes, std::vector<HostRecord>* records, Skipped* skipped,
               std::string* error);

// LinBPQ's WP.cfg, read with libconfig: one group per record with c, n, h,
// z, q and m (last modified).
bool ReadLinBpqWp(const std::string& path, std::vector<HostRecord>* records, Skipped* skipped,
                  std::string* error);

struct ExportOptions {
  bool single = false;  // one file per last character (KESTRO.CFG's "S")
  int killDays = 90;    // E~ is the last-seen time plus these days
};

// One White Pages line: C~, Q~, O~ (YYMMDD), E~, N~, Z~ and L~, CR LF.
// Blanks inside N~, Q~ and Z~ become "_", "~" becomes "-" and control
// bytes are dropped, so no value can end its field or fake a tag.
std::string RecordLine(const HostRecord& record, int killDays);

struct WpFile {
  std::string name;  // "1C.WP"
  std::string bytes;
};

struct ExportPlan {
  std::vector<WpFile> files;         // in name order, records in call order
  std::vector<std::string> dropped;  // calls left out of full files, oldest first
  int records = 0;                   // records written
};

// Sorts the records into files, checks the calls and drops the oldest
// records of a file that would pass kestro's 32,767-byte limit.
ExportPlan PlanExport(std::vector<HostRecord> records, const ExportOptions& options,
                      Skipped* skipped);

// Writes the plan into `dir`: each file under a temporary name, then
// renamed into place. Files of White Pages naming (digit, one byte, ".WP",
// in any case) that the plan does not hold are removed.
bool WriteExport(const std::string& dir, const ExportPlan& plan, std::string* error);

// The command line: export --fbb FILE | --linbpq FILE --out DIR [--single]
// [--kill-days N]. Exit status 0 done, 1 failed, 2 usage error.
int WpMain(int argc, char** argv);

}  // namespace kestro::wpexport

#endif  // KESTRO_KESTRO_WP_WP_EXPORT_H_
