/*
 * Linux reader for mtimeOf: the status's nanosecond modification time field.
 */
#include "runtime/mirror.h"

namespace tun {

struct timespec mtimeOf(const struct stat& st) { return st.st_mtim; }

}  // namespace tun
