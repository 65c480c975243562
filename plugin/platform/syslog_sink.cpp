/*
 * Sends messages to syslog through a "%s" format, so percent signs print literally.
 */
#include "platform/syslog_sink.h"

#include <syslog.h>

namespace fwp {

void write_syslog(int priority, const char* message) { syslog(priority, "%s", message); }

}  // namespace fwp
