// Shared fixture of the core tests: a Helper on a temporary layout whose
// sweep sees no process, user homes owned by test uids, an app bundle holding
// the sample core as TaVerin-Core, and a collector for a core's events.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/core.h"
#include "support/test_support.h"

namespace tun::coretest {

// Gives path (not followed) to uid:uid.
inline void own(const std::string& path, uid_t uid) {
  if (lchown(path.c_str(), uid, uid) != 0) ADD_FAILURE() << "lchown " << path;
}

inline std::string copyCore(const std::string& dst) {
  std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
  std::filesystem::copy_file(test::binDir() + "/sample-core", dst,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(dst.c_str(), 0755);
  return dst;
}

inline void chownTree(const std::string& path, uid_t uid) {
  lchown(path.c_str(), uid, uid);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (auto& e : std::filesystem::recursive_directory_iterator(path)) lchown(e.path().c_str(), uid, uid);
  }
}

// Receives a core's events on a thread of its own, like a session that keeps up.
class Collector {
 public:
  explicit Collector(std::shared_ptr<CoreProc> c) : c_(std::move(c)) {
    t_ = std::thread([this] {
      std::vector<Message> batch;
      while (c_->events.popAll(batch)) {
        std::lock_guard l(mu_);
        for (auto& m : batch) got_.push_back(std::move(m));
        cv_.notify_all();
      }
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~Collector() {
    if (t_.joinable()) t_.join();
  }
  // Waits until a record satisfies pred (true) or the timeout passes.
  bool waitFor(const std::function<bool(const Message&)>& pred, int ms = 20000) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto& m : got_) {
        if (pred(m)) return true;
      }
      return closed_;
    }) && std::any_of(got_.begin(), got_.end(), pred);
  }
  bool waitLine(const std::string& prefix, int ms = 20000) {
    return waitFor([&](const Message& m) { return m.Event == "log" && m.Line.rfind(prefix, 0) == 0; }, ms);
  }
  // Waits for the queue to close and returns every record.
  std::vector<Message> all(int ms = 30000) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return closed_; });
    EXPECT_TRUE(closed_) << "event queue not closed in time";
    return got_;
  }
  std::vector<std::string> lines(const std::string& stream = "") {
    std::vector<std::string> v;
    for (auto& m : all()) {
      if (m.Event == "log" && (stream.empty() || m.Stream == stream)) v.push_back(m.Line);
    }
    return v;
  }

 private:
  std::shared_ptr<CoreProc> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
  bool closed_ = false;
  std::thread t_;
};

class CoreEnv {
 public:
  CoreEnv() {
    layout_ = Layout::under(root_.path());
    layout_.procRoot = procs_.path();
    layout_.codesign = test::binDir() + "/codesign";
    bundle_ = root_ / "Apps/TaVerin.app";
    core_ = copyCore(bundle_ + "/Contents/Resources/bin/TaVerin-Core");
    h = std::make_unique<Helper>(layout_);
    h->allowed = {0, 1001, 1002};
  }
  ~CoreEnv() {
    if (h) {
      stopCore(*h);
      h.reset();
    }
  }
  const Layout& layout() const { return layout_; }
  const std::string& corePath() const { return core_; }
  const std::string& bundle() const { return bundle_; }
  std::string root() const { return root_.path(); }

  // The home of uid (created on first use, owned by uid, mode 0755).
  std::string home(uint32_t uid) {
    std::string d = root_ / ("home" + std::to_string(uid));
    if (!test::exists(d)) {
      mkdir(d.c_str(), 0755);
      own(d, uid);
    }
    return d;
  }
  // Writes the configuration of uid and returns a start request for it.
  Request request(uint32_t uid, const std::string& config, const std::string& core = "") {
    std::string dir = home(uid);
    test::writeFile(dir + "/config.yaml", config, 0644);
    own(dir + "/config.yaml", uid);
    Request r;
    r.Cmd = "start";
    r.Core = core.empty() ? core_ : core;
    r.Home = dir;
    r.Config = dir + "/config.yaml";
    return r;
  }
  PeerInfo peer(uint32_t uid, int64_t pid = 4242) const {
    PeerInfo p;
    p.uid = uid;
    p.pid = pid;
    p.exe = bundle_ + "/Contents/MacOS/TaVerin";
    p.bundle = bundle_;
    return p;
  }
  Result<std::shared_ptr<CoreProc>> start(uint32_t uid, const std::string& config) {
    return startCore(*h, peer(uid), request(uid, config));
  }
  std::shared_ptr<CoreProc> slot() {
    std::lock_guard l(h->mu);
    return h->core;
  }

  std::unique_ptr<Helper> h;

 private:
  test::TempDir root_, procs_;
  Layout layout_;
  std::string bundle_, core_;
};

inline long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// "key=value" of a "report ..." line, searched in lines.
inline std::string reportValue(const std::vector<std::string>& lines, const std::string& key) {
  std::string p = "report " + key + "=";
  for (auto& l : lines) {
    if (l.rfind(p, 0) == 0) return l.substr(p.size());
  }
  return "<missing>";
}

}  // namespace tun::coretest
