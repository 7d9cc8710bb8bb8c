// The property-list id scanner on arbitrary bytes: it must agree with the
// regular expression it implements, give the same ids however the input is
// cut into pieces, and read back exactly what buildPlist writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "cli/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint32_t> ids = tun::scanPlistUIDs(text);

  // Pieces of sizes taken from the input itself.
  tun::PlistUIDScanner pieces;
  for (size_t at = 0, i = 0; at < text.size(); ++i) {
    size_t len = 1 + (size > 0 ? data[i % size] % 7 : 0);
    pieces.feed(text.substr(at, len));
    at += len;
  }
  if (pieces.ids() != ids) abort();

  // std::regex recurses per character; keep its input small.
  if (size <= 2048) {
    static const std::regex re(tun::plistUIDPattern);
    std::vector<uint32_t> want;
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
      uint64_t v = 0;
      bool fits = true;
      for (char c : (*it)[1].str()) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) {
          fits = false;
          break;
        }
      }
      if (fits) want.push_back(static_cast<uint32_t>(v));
    }
    if (want != ids) abort();
  }

  if (tun::scanPlistUIDs(tun::buildPlist(ids)) != ids) abort();
  return 0;
}
