// What the host adapters (kestro-pg, kestro-fbb-server, kestro-session,
// kestro-callbook) share: their settings file, the cutting of the user's
// call and request, one run of kestro in its data directory, and the output
// forms the hosts want.
//
// Error style: a function that can fail returns false and sets `*error` to
// one line for the sysop, without the program's name.
//
// The seam: what the adapters read by name (the settings, the help texts,
// kestro's reply file, FBB's import file), their way to samd's socket, the
// clock, the environment and the trust checks go through platform/, as
// kestro's do. The other calls are made directly: starting, watching and
// killing kestro or fbbgetconf (adapter/run.cc: pipe2, posix_spawn, poll,
// waitid, kill, waitpid), the reply file's random name (getrandom), the
// process's signals and umask (PrepareProcess), the datagram to the system
// log (log.cc), the host's standard input and output (kestro-session,
// kestro-callbook: read, write, poll, fcntl, shutdown), the lock on FBB's
// import file and the search for fbbgetconf on $PATH (kestro-fbb-server:
// flock, fsync, ftruncate, access), and kestro-wp's export, watch and
// signals (open, mkostemp, fchmod, fsync, rename, flock, opendir, inotify,
// ppoll, realpath, sigaction).
// Each run serves one user's request, dialogue or message (kestro-wp: one
// export) and exits; a failure it meets gives the user one fixed line and
// the sysop one log line, and its tests meet real failures (a kestro that
// hangs, is missing or writes a planted reply; a FIFO, a directory or a
// missing file under a name; a samd that never answers) with real
// processes and files rather than injected ones.
#ifndef KESTRO_ADAPTER_ADAPTER_H_
#define KESTRO_ADAPTER_ADAPTER_H_

#include <array>
#include <string>
#include <vector>

#include "search/query.h"

namespace kestro::adapter {

// The one line a user gets when the settings file is missing or broken.
inline constexpr char kNotConfiguredLine[] = "WP service not configured, tell the sysop";
// The one line a user gets when kestro gave no reply.
inline constexpr char kNotAvailableLine[] = "WP service not available, tell the sysop";
// Who asks where no user call arrives (kestro-callbook: JNOS sends none;
// kestro-web), so that kestro's answers name nobody with an empty slot
// ("Sorry, FRIEND, no Wpage data on file for Q9ZZZ"). Not a call sign (it
// has no digit), so SAM knows no first name for it.
inline constexpr char kAnonymousUser[] = "FRIEND";
// The line before a call's answer when samd did not answer, so that the
// answer holds no licence data.
inline constexpr char kNoLicenceDataLine[] = "Licence data not available now, tell the sysop";

// The one line that opens a dialogue: LinBPQ's PG dialogue and
// kestro-session.
inline constexpr char kDialogueLine[] =
    "Kestro White Pages: a call sign, ? for help, I for information, B to end";
// The line kestro-pg adds to the dialogue's first line on LinBPQ when
// the PG line held words: LinBPQ cuts them, so they are never asked.
inline constexpr char kRetypeLine[] =
    "Words typed on the PG line do not come through: type the call again";

// How long an adapter waits for one kestro run before it kills it. kestro
// bounds its own SAM time to about 2 s; LinBPQ kills a PG program at 5 s.
inline constexpr int kKestroTimeoutMs = 3000;
// Replies longer than this are cut (a help file is the only long reply).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{256} * 1024;

// kAuto: kestro-pg tells the host by how it was called (PgHostOfCall).
enum class Host { kAuto, kFbb, kLinBpq };

// The ways a user reaches Kestro; each has a help text of its own.
enum class UserPath { kFbbPg, kLinBpqPg, kSession, kMail };
inline constexpr int kUserPaths = 4;

// The settings file: `key = value` lines; blank lines and lines whose first
// non-blank byte is `#` are ignored.
struct AdapterSettings {
  std::string workdir;  // the Kestro data directory (holds KESTRO.CFG)
  std::string kestro;   // the kestro executable; empty: the one beside us
  Host host = Host::kAuto;
  std::string import;  // FBB's import file; empty: ask `fbbgetconf import`
  // SAMAPI and SAMAPI_DIR for kestro, in place of the inherited ones, when
  // set (LinBPQ starts PG programs with no environment at all).
  std::string samapi;
  std::string samapiDir;
  // The help text of each path (indexed by UserPath), an absolute path;
  // empty: kestro's own help.
  std::array<std::string, kUserPaths> help;
};

// The settings file's path when $KESTRO_PG_CONF is unset, fixed at build
// time (conf_path.cc, which each program links).
extern const char kDefaultSettingsPath[];

// The datagram socket of the system log (/dev/log), fixed at build time
// like kDefaultSettingsPath.
extern const char kSysopLogSocket[];

// $KESTRO_PG_CONF when set and not empty, else kDefaultSettingsPath.
std::string SettingsPath();

// Parses the settings file's text. `workdir` is required; paths must be
// absolute.
bool ParseSettings(const std::string& text, AdapterSettings* settings, std::string* error);

// Reads and parses the file, and checks that `workdir` is a directory.
// Anything but an ordinary file (a FIFO, a device, a directory) is refused
// without waiting on it.
bool LoadSettings(const std::string& path, AdapterSettings* settings, std::string* error);

// Reads an ordinary file of at most `limit` bytes whole. The file is
// opened without blocking and refused when it is anything else.
bool ReadRegularFile(const std::string& path, std::size_t limit, std::string* content,
                     std::string* error);

// Upper-cases a-z in `call`. False when it is empty or holds anything but
// letters, digits and "/": the bytes of a call sign, none of them a mark of
// kestro's command tail or a White Pages tag.
bool UpperCaseCall(std::string* call);

// The user's call from what the host passes (FBB: "Q1USR-0"): cut at the
// first "-", upper-cased. Empty when that holds anything but A-Z, 0-9 and
// "/", or more than 10 bytes, so that it can never carry a mark of
// kestro's command tail.
std::string CutUserCall(const std::string& hostCall);

// The longest line a user may type; a longer one is kOther.
inline constexpr std::size_t kMaxRequestBytes = 80;

// What a line a user typed asks. New kinds go here and in AnswerRequest.
enum class RequestKind {
  kCall,     // a call sign: `text` is its base call
  kHelp,     // ?, H, HELP
  kInfo,     // I, INFO
  kGoodbye,  // B, BYE or Q alone
  kEmpty,    // nothing but blanks
  kSearch,   // a callbook search: `text` is the line, `search` its reading
  kOther,    // anything else: the hint
};
struct Request {
  RequestKind kind = RequestKind::kEmpty;
  std::string text;    // what is asked: the call, "?", "I", the search, or empty
  SearchQuery search;  // kSearch: the line as ParseSearchRequest reads it
};

// Classifies the words a user typed, joined with blanks (CR and LF
// dropped, blanks trimmed at both ends), a leading word "WP" skipped. Help, information and goodbye
// come first; then a line that ParseSearchRequest takes for a search is
// kSearch; else the first word decides and any others are ignored. A call
// is one word of letters, digits and "/" with a letter and a digit, at
// most 10 bytes, asked without its SSID (-0 to -15) and without a portable
// mark (/P, /M, /MM, /QRP, /digit). Control bytes, or more than
// kMaxRequestBytes, make it kOther.
Request ClassifyRequest(const std::vector<std::string>& words);

// The call of `word` when it is one (see ClassifyRequest), else empty.
std::string BaseCall(const std::string& word);

// What the user on `path` gets for a classified request from `call`:
// kestro's reply; for help the path's help text where the settings name
// one; for a search samd's answer. A failure goes to the sysop (SysopLine,
// as `program`) and gives the user kNotAvailableLine. kGoodbye, kEmpty and
// kOther get kestro's hint. A call's reply, when samd does not answer
// (SamdAnswers), follows kNoLicenceDataLine, and the sysop is told why.
std::string AnswerRequest(const AdapterSettings& settings, const char* program, UserPath path,
                          const std::string& call, const Request& request);

// The help text of `path` with CR LF line ends, or false with `*error`.
bool ReadHelpText(const AdapterSettings& settings, UserPath path, std::string* text,
                  std::string* error);

// kestro-pg's host: the settings' choice, else FBB when the call it was
// given carries an SSID ("Q1USR-0": FBB always adds one) and LinBPQ when
// it does not (LinBPQ passes the call without it).
Host PgHostOfCall(const std::string& hostCall, Host configured);

// kestro's argument vector for one request: "@NAME", "<CALL>", "*REQUEST".
// `call` must come from CutUserCall and `request` be the text of a Request
// from ClassifyRequest. The reply-file name and the call sit before the
// first "*" and the user's text after it, where kestro takes no mark from
// it.
std::vector<std::string> KestroArguments(const std::string& replyBase, const std::string& call,
                                         const std::string& request);

// One run of kestro in `settings.workdir`. On success `*reply` holds the
// reply file's bytes (at most kMaxReplyBytes); the reply file is deleted
// whatever happens. False when kestro could not be started, ran past
// `timeoutMs` (it is then killed) or wrote no reply, or when what stands
// under the reply's name is not a file that kestro, as this user, made for
// itself alone (OpenPrivateFile): another user of the shared data
// directory may have planted or replaced it. `*error` then says why, with
// what kestro printed.
bool AskKestro(const AdapterSettings& settings, const std::string& call, const std::string& request,
               std::string* reply, std::string* error, int timeoutMs = kKestroTimeoutMs);

// The kestro executable AskKestro starts.
std::string KestroPath(const AdapterSettings& settings);

// A file name no other run uses: "KW" and 16 upper-case hex digits.
std::string UniqueReplyBase();

// FBB's PG output: every "$" doubled (FBB expands "$" sequences) and 1Ah
// bytes dropped (one would end the output).
std::string FbbPgOutput(const std::string& reply);

// LinBPQ's form: CR LF and LF alone become CR.
std::string CrLineEnds(const std::string& reply);

// For a program a host starts: SIGCHLD back to its default (a host may
// ignore it, which would lose kestro's exit status), SIGPIPE ignored, and
// the umask's group bits cleared: the BBSs' users share the data directory
// through its group, so that what kestro creates there (ERROR.LOG above
// all) stays writable by the next run, whichever user it runs as.
void PrepareProcess();

// Tells the sysop: one message to the system log (facility daemon,
// priority err, ident PROGRAM), which the journal shows; never to a host's
// user. Also "PROGRAM: TEXT" on standard error when that is a terminal (a
// sysop trying a program by hand).
void SysopLine(const std::string& program, const std::string& text);

// Writes all bytes to a descriptor, retrying short writes and EINTR.
bool WriteAll(int fd, const std::string& bytes);

// The command line of a program taking --help, --version and one option
// of 1 to `most` seconds: -1 to run on, with `*seconds` set when the option
// was given, else the exit status (0 after --help or --version, 2 for an
// unknown argument or a bad number, told to the sysop).
int ParseSecondsArgs(int argc, char** argv, const char* program, const char* help,
                     const std::string& option, long most, int* seconds);

// The directory of the running executable, without a trailing "/".
std::string OwnDirectory();

// Runs `argv` (argv[0] an absolute path, no shell) with standard input
// from /dev/null and returns its standard output, at most `limit` bytes.
// False when it cannot be started, exits other than 0 or runs past
// `timeoutMs`; `*output` holds what it printed also when it exited other
// than 0.
bool RunCapture(const std::vector<std::string>& argv, std::size_t limit, int timeoutMs,
                std::string* output, std::string* error);

}  // namespace kestro::adapter

#endif  // KESTRO_ADAPTER_ADAPTER_H_
