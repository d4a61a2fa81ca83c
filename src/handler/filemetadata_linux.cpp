/*
 * Copies a Linux stat record's modification and access times, with nanoseconds, into an existing
 * entry's attributes through timefmt conversion.
 */
#include "src/handler/filemetadata_linux.h"

namespace quindle::handler {

timefmt::Time timespecToTime(const timespec& ts) { return timefmt::FromTimespec(ts); }

void gatherFileDetails(Entry& entry, const struct stat& st) {
  entry.Attributes->LastModified = timespecToTime(st.st_mtim);
  entry.Attributes->LastAccessed = timespecToTime(st.st_atim);
}

}  // namespace quindle::handler
