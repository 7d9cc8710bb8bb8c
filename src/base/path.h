// Lexical path helpers with "/" as separator; nothing is resolved on disk.
#pragma once

#include <string>
#include <string_view>

namespace tun {

// Collapses repeated separators, drops "." elements, removes each ".." with the
// element before it, drops ".." at the root of an absolute path, keeps leading
// ".." of a relative path, drops a trailing separator; "" becomes ".".
std::string cleanPath(std::string_view p);
// Last element ("/" for "/", "." for ""); trailing separators ignored.
std::string baseName(std::string_view p);
// Everything before the last element, cleaned ("." when there is none).
std::string dirName(std::string_view p);
// Joins with "/" and cleans; empty parts are skipped.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace tun
