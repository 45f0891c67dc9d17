// Callbook searches on the adapters' paths: a request line that
// kestro::ParseSearchRequest takes for a search is answered here, from
// samd's socket, and never reaches kestro.
#ifndef KESTRO_ADAPTER_SEARCH_H_
#define KESTRO_ADAPTER_SEARCH_H_

#include <cstddef>
#include <string>

#include "search/query.h"

namespace kestro::adapter {

// How long one search may take, connection and answer together: samd
// gives up on a search at 1.5 s, LinBPQ kills a PG program at 5 s.
inline constexpr int kSearchTimeoutMs = 2500;

// The answer to a search line, lines ended by LF: the search help for "S"
// alone or an unusable search, else samd's answer (at most `limit`
// matches, then "N more"), or "Search not available" when samd does not
// answer within `timeoutMs` on DIR/samapi-XX.sock (DIR as for kestro's
// SAM answers, and trusted as it is; XX from $SAMAPI, default 99h).
// `*error`, when samd did not answer, says why for the sysop.
std::string SearchReply(const std::string& line, std::size_t limit, std::string* error,
                        int timeoutMs = kSearchTimeoutMs);

}  // namespace kestro::adapter

#endif  // KESTRO_ADAPTER_SEARCH_H_
