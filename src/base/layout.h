// Every fixed path and tool path the helper uses, in one value. The daemon only
// ever uses defaults(); tests build one on a temporary directory. Nothing reads
// an environment variable or file to change these.
#pragma once

#include <string>

namespace tun {

inline constexpr const char* kVersion = "1.1.0";
inline constexpr const char* kProgramName = "taverin-tun-helper";
inline constexpr const char* kLabel = "com.taverin.cloud.tunhelper";
inline constexpr const char* kServiceTarget = "system/com.taverin.cloud.tunhelper";
inline constexpr const char* kClientBundleId = "com.taverin.cloud";

struct Layout {
  std::string helperPath = "/Library/PrivilegedHelperTools/com.taverin.cloud.tunhelper";
  std::string plistPath = "/Library/LaunchDaemons/com.taverin.cloud.tunhelper.plist";
  std::string socketPath = "/var/run/com.taverin.cloud.tunhelper.sock";
  std::string logPath = "/var/log/com.taverin.cloud.tunhelper.log";
  std::string stateRoot = "/private/var/db/com.taverin.cloud.tunhelper";
  std::string usersDir = "/private/var/db/com.taverin.cloud.tunhelper/users";
  std::string coresDir = "/private/var/db/com.taverin.cloud.tunhelper/cores";
  std::string codesign = "/usr/bin/codesign";
  std::string launchctl = "/bin/launchctl";
  std::string ps = "/bin/ps";
  // Linux backend of the process list; tests point it at an empty directory so
  // that an in-process sweep outside a namespace can never see a real process.
  std::string procRoot = "/proc";

  static Layout defaults() { return Layout{}; }
  // All state paths below root (for tests); tool paths stay the fixed ones.
  static Layout under(const std::string& root) {
    Layout l;
    l.helperPath = root + l.helperPath;
    l.plistPath = root + l.plistPath;
    l.socketPath = root + "/var/run/com.taverin.cloud.tunhelper.sock";
    l.logPath = root + l.logPath;
    l.stateRoot = root + l.stateRoot;
    l.usersDir = root + l.usersDir;
    l.coresDir = root + l.coresDir;
    return l;
  }
};

}  // namespace tun
