// `samd status`'s serve check: whether samd serve answers on the socket of
// the status's multiplex id, asked as a run of Kestro asks, through
// Kestro's own socket transport (its directory trust check included).
#ifndef KESTRO_SAMD_SERVE_CHECK_H_
#define KESTRO_SAMD_SERVE_CHECK_H_

#include "samd/status.h"

namespace samd {

// Sets status->serveAnswering from a presence check on status->multiplexId.
void CheckServe(Status* status);

}  // namespace samd

#endif  // KESTRO_SAMD_SERVE_CHECK_H_
