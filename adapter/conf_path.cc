#include "adapter/adapter.h"

#ifndef KESTRO_PG_CONF_DEFAULT
#define KESTRO_PG_CONF_DEFAULT "/etc/kestro/kestro-pg.conf"
#endif

namespace kestro::adapter {

const char kDefaultSettingsPath[] = KESTRO_PG_CONF_DEFAULT;

}  // namespace kestro::adapter
