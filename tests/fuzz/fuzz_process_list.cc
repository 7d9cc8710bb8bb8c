// Fuzzes the process-list parsers (ps output, /proc status and stat) and the
// sweep rules over whatever rows they produce.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sweep.h"
#include "platform/procargs.h"
#include "platform/process_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto rows = tun::parsePsOutput(in);
  for (const auto& r : rows) {
    if (r.name.find('/') != std::string::npos && r.name != "/") __builtin_trap();
  }
  auto killed = tun::strayPids(rows, 1, 2);
  for (int64_t pid : killed) {
    if (pid == 1 || pid == 2) __builtin_trap();  // own and spared pids are never chosen
  }
  uint32_t uid;
  int64_t ppid;
  (void)tun::parseProcStatusUid(in, &uid);
  (void)tun::parseProcStatPpid(in, &ppid);
  (void)tun::execPathFromProcArgs(in);
  return 0;
}
