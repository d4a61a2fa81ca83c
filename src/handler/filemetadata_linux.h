// Times from the Linux status record.
#pragma once

#include <sys/stat.h>

#include <ctime>

#include "platform/timefmt/timefmt.h"
#include "src/handler/command.h"

namespace quindle::handler {

// Seconds and nanoseconds since the Unix epoch, as a point in time in UTC.
timefmt::Time timespecToTime(const timespec& ts);

// Sets LastModified and LastAccessed of entry's attributes (which must be
// present) from st, with nanoseconds. Created stays unset: the status-change
// time is not a creation time.
void gatherFileDetails(Entry& entry, const struct stat& st);

}  // namespace quindle::handler
