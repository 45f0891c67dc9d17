/*
 * Serves call lookups, searches and a status report over HTTP with libmicrohttpd. WebMain parses
 * the options, loads the settings, starts the daemon and waits for a stop signal. Each connection
 * has its own thread: LogUri stores the raw request target in a thread-local string, then Handle
 * waits until the request is whole, has ParseTarget turn the target into a route and has Answer
 * build the reply. The content comes from kestro, samd's socket or a run of samd status. The
 * threads share one WebConfig, which must not change once the daemon runs.
 */
#include "kestro-web/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapter/samd.h"
#include "adapter/search.h"
#include "common/text.h"
#include "common/version.h"
#include "kestro/sam/sam_client.h"
#include "platform/local_socket.h"
#include "platform/platform.h"
#include "samapi/api.h"
#include "samapi/frame.h"

namespace kestro::web {
namespace {

constexpr char kProgram[] = "kestro-web";

constexpr char kHelp[] =
    "Usage: kestro-web [--listen ADDR:PORT] [--db FILE] [--samd PATH]\n"
    "Serves the callbook over HTTP: a lookup and search page, each call's page, /status,\n"
    "and the HamDB (/v1/CALL/json/APP) and Callook (/CALL/json) JSON shapes.\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8073; [::1]:PORT for IPv6)\n"
    "  --db FILE           the database that /status reports on, through samd status\n"
    "                      (default /var/lib/samd/sam.db)\n"
    "  --samd PATH         the samd executable (default " KESTRO_WEB_SAMD
    ")\n"
    "  --help              print this help\n"
    "  --version           print the version\n"
    "The data directory, kestro and samd's socket come from the adapters' settings\n"
    "file ($KESTRO_PG_CONF, default " KESTRO_WEB_CONF ").\n";

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kJson[] = "application/json";

// The raw request target of the request this thread is answering: the
// URI log callback sets it just before the handler runs, on the
// connection's own thread.
thread_local std::string g_target;

// One exchange on `fd`: the request and a buffer of `bufferSize` blanks;
// the buffer as answered.
bool Exchange(int fd, std::uint8_t id, const std::string& request, std::size_t bufferSize,
              std::int64_t deadline, std::string* buffer) {
  samapi::Exchange exchange;
  // The id goes in the high byte: an id of 2 gives 0200h before kRequest is merged in.
  exchange.ax = static_cast<std::uint16_t>(id << 8 | samapi::kRequest);
  exchange.request = request;
  exchange.buffer.assign(bufferSize, ' ');
  // The deadline is a point in time, not a span, so sending and receiving draw on the same
  // allowance.
  if (SendAll(fd, samapi::EncodeRequestFrame(exchange), deadline) != SocketStep::kDone)
    return false;
  // The answer frame is two bytes longer than the buffer, so its whole length is known before the
  // read starts.
  std::string answer(2 + bufferSize, '\0');
  if (ReceiveAll(fd, &answer, deadline) != SocketStep::kDone) return false;
  std::uint16_t ax = 0;
  std::size_t used = 0;
  // Only the buffer goes back to the caller. The returned ax is dropped, so a caller that needs
  // samd's status must read it from the buffer, as LookupLicence does for the old call.
  return samapi::ParseAnswerFrame(answer.data(), answer.size(), bufferSize, &ax, buffer, &used) ==
         samapi::FrameState::kComplete;
}

// Leaves location empty, so AddHeaders sends no Location header unless the caller fills it in
// afterwards, as the redirect in Answer does.
WebAnswer Text(int status, const char* type, std::string body) {
  WebAnswer answer;
  answer.status = status;
  answer.contentType = type;
  answer.body = std::move(body);
  return answer;
}

// Picks the form of an error for a target that ParseTarget refused, so it has only the raw text to
// go by. For example, /Q1AB/json?x=1 is refused for its query, but it contains /json and still
// gets a JSON error.
bool WantsJson(const std::string& target) {
  return target.rfind("/api/", 0) == 0 || target.rfind("/v1/", 0) == 0 ||
         target.find("/json") != std::string::npos || target.rfind("/status.json", 0) == 0;
}

// kestro's reply with LF line ends.
std::string LfLines(const std::string& reply) {
  // A CR before an LF is dropped and a lone CR becomes an LF, so CR LF and CR each end one line.
  std::string out;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (reply[i] == '\r' && i + 1 < reply.size() && reply[i + 1] == '\n') continue;
    out += reply[i] == '\r' ? '\n' : reply[i];
  }
  return out;
}

// Joins two independent sources: kestro's reply decides the status and the main text, while samd's
// record only adds a table. When samd fails, the page still goes out, without the table.
WebAnswer CallAnswer(const WebConfig& config, const std::string& call) {
  // What a BBS user gets for the call, through the adapters' own code.
  adapter::Request request;
  request.kind = adapter::RequestKind::kCall;
  request.text = call;
  const std::string reply = adapter::AnswerRequest(
      config.settings, kProgram, adapter::UserPath::kSession, adapter::kAnonymousUser, request);
  // The one sign of failure is a reply equal to the not-available line with its CRLF; any other
  // text goes out with status 200.
  const bool answered = reply != std::string(adapter::kNotAvailableLine) + "\r\n";
  Licence licence;
  bool found = false;
  std::string samError;
  const bool samAnswered =
      LookupLicence(adapter::SamdPlaceOf(config.settings), call, &licence, &found, &samError);
  return Text(answered ? 200 : 503, kHtml,
              CallPage(call, LfLines(reply), answered, samAnswered && found ? &licence : nullptr));
}

// Keeps two outcomes apart: a call samd does not know is a normal 200 whose body says so, and only
// a samd that gave no answer makes a 503.
WebAnswer JsonLookup(const WebConfig& config, const WebRequest& request) {
  Licence licence;
  bool found = false;
  std::string error;
  const bool hamdb = request.route == Route::kHamdb;
  if (!LookupLicence(adapter::SamdPlaceOf(config.settings), request.call, &licence, &found,
                     &error)) {
    adapter::SysopLine(kProgram, request.call + ": " + error);
    return Text(503, kJson, hamdb ? HamdbUnavailableJson(request.call) : CallookUnavailableJson());
  }
  // A null record tells both JSON builders that the call was not found.
  const Licence* l = found ? &licence : nullptr;
  return Text(200, kJson, hamdb ? HamdbJson(l) : CallookJson(l));
}

WebAnswer SearchAnswer(const WebConfig& config, const WebRequest& request) {
  const bool api = request.route == Route::kSearchApi;
  const std::string line = SearchLine(request.form);
  // A page request with no field filled in just shows the blank form. The API has no form to show,
  // so its empty line goes on to the parser.
  if (line.empty() && !api) return Text(200, kHtml, SearchPage(request.form, std::string()));
  const SearchQuery query = ParseSearchRequest(line);
  // Other kinds that the parser can return are not searches, so the user gets the search help with
  // a 400 and samd is not asked.
  if (query.kind != SearchKind::kFields && query.kind != SearchKind::kPattern) {
    if (api) return Text(400, kJson, ErrorJson(kSearchHelp));
    return Text(400, kHtml, SearchPage(request.form, kSearchHelp));
  }
  std::string error;
  const std::string answer = adapter::SearchReply(adapter::SamdPlaceOf(config.settings), query,
                                                  line, kInteractiveSearchLimit, &error);
  // SearchReply reports failure through the error text. The details go to the sysop; the page
  // shows the reply text it returned, and the API a fixed line.
  if (!error.empty()) {
    adapter::SysopLine(kProgram, "search: " + error);
    if (api) return Text(503, kJson, ErrorJson(kSearchNotAvailableLine));
    return Text(503, kHtml, SearchPage(request.form, answer));
  }
  if (api) return Text(200, kJson, SearchJson(line, answer));
  return Text(200, kHtml, SearchPage(request.form, answer));
}

WebAnswer StatusAnswer(const WebConfig& config, bool json) {
  std::string output;
  std::string error;
  const bool current =
      adapter::RunCapture({config.samdPath, "status", "--json", "--db", config.databasePath}, 65536,
                          kStatusTimeoutMs, &output, &error);
  // samd status exits 1 when the data is not current; its report stands.
  const bool report = !output.empty() && output[0] == '{';
  // Output that starts with a brace counts as the report, whatever RunCapture returned; anything
  // else is logged and answered with 503.
  if (!report) adapter::SysopLine(kProgram, "status: " + error);
  if (json) return Text(report ? 200 : 503, kJson, report ? output : ErrorJson(error));
  (void)current;
  return Text(report ? 200 : 503, kHtml, StatusPage(report ? output : std::string(), error));
}

// libmicrohttpd hands this return value to Handle as the initial request context. It must stay
// null, because Handle knows its first call for a request by a null context.
void* LogUri(void* /*cls*/, const char* uri, struct MHD_Connection* /*connection*/) {
  g_target = uri != nullptr ? uri : "";
  return nullptr;
}

void AddHeaders(struct MHD_Response* response, const WebAnswer& answer) {
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  if (!answer.location.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_LOCATION, answer.location.c_str());
}

// Marks of a request's progress in its context: its head has been seen,
// and a body came with it.
char g_headSeen = 0;
// Only the addresses of these two marks are compared. Their values are never read or written, so
// the threads share them without a lock.
char g_bodyCame = 0;

MHD_Result Handle(void* cls, struct MHD_Connection* connection, const char* /*url*/,
                  const char* method, const char* /*version*/, const char* /*uploadData*/,
                  std::size_t* uploadSize, void** requestContext) {
  // The first call only takes the head, and any body is read and dropped:
  // an answer queued before the request is whole would close the
  // connection after it.
  if (*requestContext == nullptr) {
    *requestContext = &g_headSeen;
    return MHD_YES;
  }
  // Setting the size to zero tells libmicrohttpd that the chunk was consumed. The mark is kept so
  // that the final call, which has no data, can still refuse the request.
  if (*uploadSize != 0) {
    *requestContext = &g_bodyCame;
    *uploadSize = 0;
    return MHD_YES;
  }
  const auto& config = *static_cast<const WebConfig*>(cls);
  WebAnswer answer;
  const std::string m = method != nullptr ? method : "";
  // The method is checked before the body, so a POST with a body gets 405 rather than 400.
  if (m != "GET" && m != "HEAD") {
    answer = Text(405, kHtml, ErrorPage(405, "only GET and HEAD"));
  } else if (*requestContext == &g_bodyCame) {
    answer = Text(400, kHtml, ErrorPage(400, "a request body is not taken"));
  } else {
    // The raw target is used because libmicrohttpd has already unescaped its url argument and cut
    // off the query; ParseTarget must do its own decoding to tell an escaped slash from a real
    // one.
    answer = Answer(config, ParseTarget(g_target), g_target);
  }
  // The body must be copied: answer is a local that is gone when this function returns, and the
  // response may be sent later.
  struct MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  AddHeaders(response, answer);
  if (answer.status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // This only gives up the reference held here; a queued response lives on until libmicrohttpd has
  // sent it.
  MHD_destroy_response(response);
  return queued;
}

// These defaults are also spelled out in kHelp, so a change to one needs a change to the other.
struct Options {
  std::string listen = kDefaultListen;
  std::string db = "/var/lib/samd/sam.db";
  std::string samd = KESTRO_WEB_SAMD;
};

// Returns an exit status when the program should end at once, or -1 to carry on; WebMain tests for
// a value of zero or more.
int ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      (void)adapter::WriteAll(STDOUT_FILENO, kHelp);
      return 0;
    }
    if (arg == "--version") {
      (void)adapter::WriteAll(STDOUT_FILENO, VersionText(kProgram));
      return 0;
    }
    std::string* value = arg == "--listen" ? &options->listen
                         : arg == "--db"   ? &options->db
                         : arg == "--samd" ? &options->samd
                                           : nullptr;
    // A known option in last place, with no value after it, is refused here too. If an option is
    // repeated, the last value wins.
    if (value == nullptr || i + 1 >= argc) {
      adapter::SysopLine(kProgram, "unknown argument " + arg);
      (void)adapter::WriteAll(STDERR_FILENO, kHelp);
      return 2;
    }
    *value = argv[++i];
  }
  return -1;
}

}  // namespace

bool LookupLicence(const adapter::SamdPlace& place, const std::string& call, Licence* licence,
                   bool* found, std::string* error) {
  // One deadline covers the connection and both exchanges. If the connection and the record take
  // 1500 ms of the 2000, the old call has 500 ms left.
  const std::int64_t deadline = Platform().monotonicMs() + kSamTimeoutMs;
  const std::uint8_t id = place.id;
  int fd = -1;
  *found = false;
  if (!adapter::ConnectSamd(place, deadline, &fd, error)) return false;
  std::string reply;
  bool ok =
      Exchange(fd, id, SamCallLookupRequest(call), samapi::kRecordReplySize, deadline, &reply);
  // A reply that DecodeLicence does not accept as this call's record counts as not found, not as
  // an error.
  if (ok) *found = DecodeLicence(reply, call, licence);
  std::string old;
  // The old call is an extra: if this second exchange fails, oldCall stays empty and the lookup
  // still succeeds. The status byte is read last because old is only filled by a successful
  // exchange; positions count from 1, hence the subtraction.
  if (ok && *found &&
      Exchange(fd, id, SamOldCallRequest(call), samapi::kShortReplySize, deadline, &old) &&
      old[samapi::kStatusPosition - 1] == static_cast<char>(samapi::kStatusFound)) {
    licence->oldCall = SamReplyText(old, samapi::kOldCallPosition, samapi::kCallFieldSize);
    TrimBlanks(&licence->oldCall);
  }
  Platform().close(fd);
  if (!ok) *error = "samd gave no answer for " + call;
  return ok;
}

WebAnswer Answer(const WebConfig& config, const WebRequest& request, const std::string& target) {
  switch (request.route) {
    case Route::kHome:
      return Text(200, kHtml, HomePage());
    case Route::kStylesheet:
      return Text(200, "text/css", kStylesheet);
    case Route::kCallPage:
      return CallAnswer(config, request.call);
    case Route::kLookup: {
      // The lookup form sends /call?call=..., and the redirect moves the browser on to the call's
      // own address, /call/CALL.
      WebAnswer answer = Text(303, kHtml, ErrorPage(303, "See /call/" + request.call));
      answer.location = "/call/" + UrlEscape(request.call);
      return answer;
    }
    case Route::kSearchPage:
    case Route::kSearchApi:
      return SearchAnswer(config, request);
    case Route::kHamdb:
    case Route::kCallook:
      return JsonLookup(config, request);
    case Route::kStatus:
    case Route::kStatusJson:
      return StatusAnswer(config, request.route == Route::kStatusJson);
    // Refused requests leave the switch and use the status and reason that Bad stored in them.
    case Route::kBad:
      break;
  }
  if (WantsJson(target)) return Text(request.status, kJson, ErrorJson(request.reason));
  return Text(request.status, kHtml, ErrorPage(request.status, request.reason));
}

bool ParseListen(const std::string& text, std::string* address, int* port, bool* ipv6) {
  // The last colon splits off the port, so the colons of an IPv6 address stay in the host:
  // [::1]:8073 gives [::1] and 8073.
  const std::size_t colon = text.rfind(':');
  // The port must have one to five characters, which also keeps the sum below at 99999 or less, so
  // it cannot overflow.
  if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size())
    return false;
  std::string host = text.substr(0, colon);
  *ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (*ipv6) host = host.substr(1, host.size() - 2);
  unsigned char bytes[sizeof(struct in6_addr)];
  // The bytes are thrown away: this call only validates the address, and WebMain converts it
  // again. An IPv6 address without brackets is tried as IPv4 and refused.
  if (::inet_pton(*ipv6 ? AF_INET6 : AF_INET, host.c_str(), bytes) != 1) return false;
  int value = 0;
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *address = host;
  *port = value;
  return true;
}

int WebMain(int argc, char** argv) {
  Options options;
  const int parsed = ParseArgs(argc, argv, &options);
  if (parsed >= 0) return parsed;
  std::string host;
  int port = 0;
  bool ipv6 = false;
  if (!ParseListen(options.listen, &host, &port, &ipv6)) {
    adapter::SysopLine(kProgram, "--listen takes ADDR:PORT, not " + options.listen);
    return 2;
  }
  adapter::PrepareProcess();
  WebConfig config;
  config.databasePath = options.db;
  config.samdPath = options.samd;
  std::string error;
  const std::string settingsPath = adapter::SettingsPath();
  if (!adapter::LoadSettings(settingsPath, &config.settings, &error)) {
    adapter::SysopLine(kProgram, settingsPath + ": " + error);
    return 1;
  }
  // `samd status`, which this process runs for /status, checks the socket
  // that SAMAPI and SAMAPI_DIR name: the settings' place, set once before
  // any thread runs. kestro and this process's own exchanges take the
  // place from the settings.
  if (!config.settings.samapi.empty()) ::setenv("SAMAPI", config.settings.samapi.c_str(), 1);
  if (!config.settings.samapiDir.empty())
    ::setenv("SAMAPI_DIR", config.settings.samapiDir.c_str(), 1);

  // The signals are blocked before the daemon starts so that its threads inherit the mask.
  // Otherwise a thread could take SIGTERM with its default action and end the process without a
  // clean stop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Both structures are declared outside the branches because address points into one of them
  // until the daemon has started.
  struct sockaddr_in v4 {};
  struct sockaddr_in6 v6 {};
  const struct sockaddr* address = nullptr;
  if (ipv6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr);
    address = reinterpret_cast<const struct sockaddr*>(&v6);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr);
    address = reinterpret_cast<const struct sockaddr*>(&v4);
  }
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                         MHD_USE_POLL | (ipv6 ? MHD_USE_IPv6 : 0);
  // The handler gets a pointer to the local config, so the daemon must be stopped before this
  // function returns. The socket address sets both the interface and the port.
  struct MHD_Daemon* daemon = MHD_start_daemon(
      flags, static_cast<std::uint16_t>(port), nullptr, nullptr, &Handle, &config,
      MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kMaxRequestHead, MHD_OPTION_URI_LOG_CALLBACK, &LogUri, nullptr, MHD_OPTION_END);
  if (daemon == nullptr) {
    adapter::SysopLine(kProgram, "cannot listen on " + options.listen + ": " +
                                     std::strerror(errno != 0 ? errno : EADDRINUSE));
    return 1;
  }
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
  // This returns only after the connection threads have ended, so none of them still uses config
  // when it is destroyed.
  MHD_stop_daemon(daemon);
  return 0;
}

}  // namespace kestro::web
