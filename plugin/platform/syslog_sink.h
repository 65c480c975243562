// The system log itself. Kept apart from log.h, whose priority constants carry the names that
// <syslog.h> defines as macros.
#pragma once

namespace fwp {

// One message to syslog at priority (LOG_NOTICE, LOG_ERR, ...), as it is.
void write_syslog(int priority, const char* message);

}  // namespace fwp
