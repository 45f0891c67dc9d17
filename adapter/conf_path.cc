/*
 * Sets the default settings path and the system log socket at build time; a macro defined
 * beforehand replaces either.
 */
#include "adapter/adapter.h"

#ifndef KESTRO_PG_CONF_DEFAULT
#define KESTRO_PG_CONF_DEFAULT "/etc/kestro/kestro-pg.conf"
#endif
#ifndef KESTRO_SYSLOG_SOCKET
#define KESTRO_SYSLOG_SOCKET "/dev/log"
#endif

namespace kestro::adapter {

const char kDefaultSettingsPath[] = KESTRO_PG_CONF_DEFAULT;
const char kSysopLogSocket[] = KESTRO_SYSLOG_SOCKET;

}  // namespace kestro::adapter
