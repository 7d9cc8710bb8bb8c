// Provider discovery on arbitrary bytes: must not crash, leak or run long, and
// must always return the defaults first and at most 32 valid extra names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mirror/names.h"
#include "mirror/providers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view config(reinterpret_cast<const char*>(data), size);
  auto dirs = tun::mirror::Dirs(config);
  if (dirs.size() < 3 || dirs.size() > 3 + tun::mirror::kMaxExtraDirs) std::abort();
  for (size_t i = 0; i < 3; ++i) {
    if (dirs[i] != tun::mirror::kDefaultDirs[i]) std::abort();
  }
  for (size_t i = 3; i < dirs.size(); ++i) {
    if (!tun::mirror::ValidName(dirs[i])) std::abort();
  }
  return 0;
}
