// kestro-web's server: libmicrohttpd answering each route of web.h from
// kestro runs and samd's socket, as the host adapters ask them.
#ifndef KESTRO_KESTRO_WEB_SERVER_H_
#define KESTRO_KESTRO_WEB_SERVER_H_

#include <string>

#include "adapter/adapter.h"
#include "adapter/samd.h"
#include "kestro-web/web.h"

namespace kestro::web {

// The port that no host BBS takes by default.
inline constexpr int kDefaultPort = 8073;
inline constexpr char kDefaultListen[] = "127.0.0.1:8073";
// Connections served at once; more wait in the listen queue.
inline constexpr unsigned kMaxConnections = 64;
// A connection idle this long is closed.
inline constexpr unsigned kIdleSeconds = 10;
// The bytes a connection's request line and headers may take.
inline constexpr std::size_t kMaxRequestHead = 16384;
// The time for the SAM exchanges of one lookup, connection and answers.
inline constexpr int kSamTimeoutMs = 2000;
// The time `samd status` may take.
inline constexpr int kStatusTimeoutMs = 5000;

struct WebConfig {
  adapter::AdapterSettings settings;
  std::string databasePath;  // for `samd status`
  std::string samdPath;      // the samd executable
};

// One HTTP answer.
struct WebAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;  // a redirect's target
};

// The answer to a parsed request: the work a route asks of kestro and
// samd, and the body made of it.
WebAnswer Answer(const WebConfig& config, const WebRequest& request, const std::string& target);

// The licence record of `call` from samd's socket at `place`, with its old
// call: false with `*error` when samd gave no answer; `*found` false when
// samd does not know the call.
bool LookupLicence(const adapter::SamdPlace& place, const std::string& call, Licence* licence,
                   bool* found, std::string* error);

// "ADDR:PORT" (an IPv4 address, or an IPv6 one in brackets): false when
// it is not one.
bool ParseListen(const std::string& text, std::string* address, int* port, bool* ipv6);

// Options: --listen ADDR:PORT, --db FILE, --samd PATH, --help, --version.
// Runs until SIGTERM or SIGINT: exit status 0, 1 when it cannot start, 2
// for a usage error.
int WebMain(int argc, char** argv);

}  // namespace kestro::web

#endif  // KESTRO_KESTRO_WEB_SERVER_H_
