/*
 * Skips the 4-byte argument count and returns everything up to the first NUL.
 */
#include "platform/procargs.h"

namespace tun {

Result<std::string> execPathFromProcArgs(std::string_view buf) {
  // At least one byte past the count is required.
  if (buf.size() < 5) return fail("short kern.procargs2");
  std::string_view rest = buf.substr(4);
  size_t nul = rest.find('\0');
  return std::string(nul == std::string_view::npos ? rest : rest.substr(0, nul));
}

}  // namespace tun
