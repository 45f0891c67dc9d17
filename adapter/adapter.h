// What the host adapters (kestro-pg, kestro-fbb-server, kestro-session)
// share: their settings file, the cutting of the user's call and request,
// one run of kestro in its data directory, and the output forms the hosts
// want.
//
// Error style: a function that can fail returns false and sets `*error` to
// one line for the sysop, without the program's name.
#ifndef KESTRO_ADAPTER_ADAPTER_H_
#define KESTRO_ADAPTER_ADAPTER_H_

#include <string>
#include <vector>

namespace kestro::adapter {

// The one line a user gets when the settings file is missing or broken.
inline constexpr char kNotConfiguredLine[] = "WP service not configured, tell the sysop";
// The one line a user gets when kestro gave no reply.
inline constexpr char kNotAvailableLine[] = "WP service not available, tell the sysop";

// How long an adapter waits for one kestro run before it kills it. kestro
// bounds its own SAM time to about 2 s; LinBPQ kills a PG program at 5 s.
inline constexpr int kKestroTimeoutMs = 3000;
// Replies longer than this are cut (a help file is the only long reply).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{256} * 1024;

enum class Host { kFbb, kLinBpq };

// The settings file: `key = value` lines; blank lines and lines whose first
// non-blank byte is `#` are ignored.
struct Settings {
  std::string workdir;  // the Kestro data directory (holds KESTRO.CFG)
  std::string kestro;   // the kestro executable; empty: the one beside us
  Host host = Host::kFbb;
  std::string import;  // FBB's import file; empty: ask `fbbgetconf import`
};

// The settings file's path when $KESTRO_PG_CONF is unset, fixed at build
// time (conf_path.cc, which each program links).
extern const char kDefaultSettingsPath[];

// $KESTRO_PG_CONF when set and not empty, else kDefaultSettingsPath.
std::string SettingsPath();

// Parses the settings file's text. `workdir` is required; paths must be
// absolute.
bool ParseSettings(const std::string& text, Settings* settings, std::string* error);

// Reads and parses the file, and checks that `workdir` is a directory.
bool LoadSettings(const std::string& path, Settings* settings, std::string* error);

// Upper-cases a-z in `call`. False when it is empty or holds anything but
// letters, digits and "/": the bytes of a call sign, none of them a mark of
// kestro's command tail or a White Pages tag.
bool UpperCaseCall(std::string* call);

// The user's call from what the host passes (FBB: "Q1USR-0"): cut at the
// first "-", upper-cased. Empty when that holds anything but A-Z, 0-9 and
// "/", or more than 10 bytes, so that it can never carry a mark of
// kestro's command tail.
std::string CutUserCall(const std::string& hostCall);

// The request from the words the user typed, joined with blanks: carriage
// returns and line feeds removed, blanks trimmed at both ends. Any other
// control byte (below 20h, or 7Fh), or more than kMaxRequestBytes, gives
// an empty request, which kestro answers with its hint.
inline constexpr std::size_t kMaxRequestBytes = 80;
std::string CutRequest(const std::vector<std::string>& words);

// kestro's argument vector for one request: "@NAME", "<CALL>", "*REQUEST".
// `call` must come from CutUserCall and `request` from CutRequest. The
// reply-file name and the call sit before the first "*" and the user's
// text after it, where kestro takes no mark from it.
std::vector<std::string> KestroArguments(const std::string& replyBase, const std::string& call,
                                         const std::string& request);

// One run of kestro in `settings.workdir`. On success `*reply` holds the
// reply file's bytes (at most kMaxReplyBytes); the reply file is deleted
// whatever happens. False when kestro could not be started, ran past
// `timeoutMs` (it is then killed) or wrote no reply; `*error` then says why,
// with what kestro printed.
bool AskKestro(const Settings& settings, const std::string& call, const std::string& request,
               std::string* reply, std::string* error, int timeoutMs = kKestroTimeoutMs);

// The kestro executable AskKestro starts.
std::string KestroPath(const Settings& settings);

// A file name no other run uses: "KW" and 16 upper-case hex digits.
std::string UniqueReplyBase();

// FBB's PG output: every "$" doubled (FBB expands "$" sequences) and 1Ah
// bytes dropped (one would end the output).
std::string FbbPgOutput(const std::string& reply);

// LinBPQ's form: CR LF and LF alone become CR.
std::string CrLineEnds(const std::string& reply);

// For a program a host starts: SIGCHLD back to its default (a host may
// ignore it, which would lose kestro's exit status) and SIGPIPE ignored.
void PrepareProcess();

// Writes "PROGRAM: TEXT\n" to standard error in one write.
void SysopLine(const std::string& program, const std::string& text);

// Writes all bytes to a descriptor, retrying short writes and EINTR.
bool WriteAll(int fd, const std::string& bytes);

// The directory of the running executable, without a trailing "/".
std::string OwnDirectory();

// Runs `argv` (argv[0] an absolute path, no shell) with standard input
// from /dev/null and returns its standard output, at most `limit` bytes.
// False when it cannot be started, exits other than 0 or runs past
// `timeoutMs`.
bool RunCapture(const std::vector<std::string>& argv, std::size_t limit, int timeoutMs,
                std::string* output, std::string* error);

}  // namespace kestro::adapter

#endif  // KESTRO_ADAPTER_ADAPTER_H_
