// taverin-tun-ctl: a client of the helper's socket for people, scripts and tests.
//
//   taverin-tun-ctl [--socket PATH] [--raw] version|status|stop|cleanup
//   taverin-tun-ctl [--socket PATH] [--raw] start --core PATH --home PATH --config PATH
//   taverin-tun-ctl [--socket PATH] [--raw] send LINE      (one raw request line)
//
// --count N repeats a short command on N connections from this one process
// (the status is that of the last reply).
//
// Prints each record as it arrives (readably, or as received with --raw).
// Exit status: a reply with "ok" -> 0, an error reply or no reply -> 1,
// usage -> 2. For start: the core's exit code, 128 + the signal number when a
// signal ended it, 125 when the start was refused or the stream ended without
// an exit record. Ctrl-C (SIGINT) during a start sends "stop" on the session.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/layout.h"
#include "base/unique_fd.h"
#include "service/protocol.h"

namespace {

int sigPipe[2] = {-1, -1};

void onSigint(int) {
  char c = 1;
  ssize_t n = write(sigPipe[1], &c, 1);
  (void)n;
}

int usage() {
  std::fprintf(stderr,
               "usage: taverin-tun-ctl [--socket PATH] [--raw] version|status|stop|cleanup\n"
               "       taverin-tun-ctl [--socket PATH] [--raw] start --core PATH --home PATH --config PATH\n"
               "       taverin-tun-ctl [--socket PATH] [--raw] send LINE\n");
  return 2;
}

std::string jsonString(const std::string& s) {
  tun::Message m;
  m.Error = s;  // reuse the encoder's string escaping
  std::string e = tun::encodeMessage(m);
  return e.substr(9, e.size() - 10);  // {"error": ... }
}

int exchange(const std::string& socketPath, const std::string& cmd, const std::string& request, bool raw);
int exchangeLoop(int fd, tun::LineReader& reader, const std::string& cmd, bool raw, int* statusOut, bool sent,
                 int writeErr);

int signalNumber(const std::string& name) {
  static const struct { const char* n; int v; } named[] = {{"SIGHUP", 1}, {"SIGINT", 2}, {"SIGABRT", 6},
                                                          {"SIGKILL", 9}, {"SIGSEGV", 11}, {"SIGTERM", 15}};
  for (auto& e : named) {
    if (name == e.n) return e.v;
  }
  if (name.rfind("SIG", 0) == 0) return std::atoi(name.c_str() + 3);
  return 0;
}

void print(const std::string& line, const tun::Message& m, bool raw) {
  if (raw) {
    std::printf("%s\n", line.c_str());
  } else if (m.Event == "log") {
    std::printf("[%s] %s\n", m.Stream.c_str(), m.Line.c_str());
  } else if (m.Event == "exit") {
    std::printf("exit code=%lld%s%s\n", static_cast<long long>(m.Code.value_or(-1)),
                m.Signal.empty() ? "" : " signal=", m.Signal.c_str());
  } else if (!m.Error.empty()) {
    std::printf("error: %s\n", m.Error.c_str());
  } else {
    std::string s = m.OK ? "ok" : "?";
    if (!m.Version.empty()) s += " version=" + m.Version;
    if (m.Running) s += " running=true";
    if (m.PID) s += " pid=" + std::to_string(m.PID);
    if (m.Killed) s += " killed=" + std::to_string(m.Killed);
    std::printf("%s\n", s.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = tun::Layout::defaults().socketPath;
  bool raw = false;
  int count = 1;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "--socket" && i + 1 < args.size()) {
      socketPath = args[++i];
    } else if (args[i] == "--count" && i + 1 < args.size()) {
      count = std::max(1, std::atoi(args[++i].c_str()));
    } else if (args[i] == "--raw") {
      raw = true;
    } else {
      break;
    }
  }
  if (i >= args.size()) return usage();
  std::string cmd = args[i++];
  std::string request;
  if (cmd == "version" || cmd == "status" || cmd == "stop" || cmd == "cleanup") {
    request = "{\"cmd\":\"" + cmd + "\"}";
  } else if (cmd == "send" && i < args.size()) {
    request = args[i];
  } else if (cmd == "start") {
    std::string core, home, config;
    for (; i + 1 < args.size(); i += 2) {
      if (args[i] == "--core") core = args[i + 1];
      else if (args[i] == "--home") home = args[i + 1];
      else if (args[i] == "--config") config = args[i + 1];
      else return usage();
    }
    request = "{\"cmd\":\"start\",\"core\":" + jsonString(core) + ",\"home\":" + jsonString(home) +
              ",\"config\":" + jsonString(config) + "}";
  } else {
    return usage();
  }

  if (cmd == "start") count = 1;
  int status = 1;
  for (int round = 0; round < count; ++round) {
    status = exchange(socketPath, cmd, request, raw);
  }
  return status;
}

namespace {

int exchange(const std::string& socketPath, const std::string& cmd, const std::string& request, bool raw) {
  tun::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = sock.get();
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socketPath.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "taverin-tun-ctl: cannot create socket\n");
    return 1;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "taverin-tun-ctl: connect %s: %s\n", socketPath.c_str(), std::strerror(errno));
    return 1;
  }
  // The helper may answer (a refusal) and close before the request is sent,
  // so a failed write still reads whatever reply is there.
  bool sent = static_cast<bool>(tun::writeAll(fd, request + "\n"));
  int writeErr = errno;

  if (cmd == "start") {
    if (pipe2(sigPipe, O_CLOEXEC) == 0) signal(SIGINT, onSigint);
  }
  tun::LineReader reader(fd);
  int status = 1;
  return exchangeLoop(fd, reader, cmd, raw, &status, sent, writeErr);
}

int exchangeLoop(int fd, tun::LineReader& reader, const std::string& cmd, bool raw, int* statusOut, bool sent,
                 int writeErr) {
  int& status = *statusOut;
  bool first = true;
  for (;;) {
    if (sigPipe[0] >= 0 && !reader.hasBufferedLine()) {
      struct pollfd p[2] = {{fd, POLLIN, 0}, {sigPipe[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents & POLLIN) {
        char c;
        ssize_t n = read(sigPipe[0], &c, 1);
        (void)n;
        (void)tun::writeAll(fd, "{\"cmd\":\"stop\"}\n");
        continue;
      }
    }
    std::string line;
    tun::ReadResult rr = reader.readLine(&line);
    if (rr.outcome != tun::ReadOutcome::Request) break;
    auto m = tun::decodeMessage(line);
    if (!m) {
      std::fprintf(stderr, "taverin-tun-ctl: bad record: %s\n", m.error().text.c_str());
      return 1;
    }
    print(line, *m, raw);
    if (cmd != "start") {
      status = m->OK ? 0 : 1;
      break;
    }
    if (first) {
      first = false;
      if (!m->OK) return 125;
      continue;
    }
    if (m->Event == "exit") {
      if (!m->Signal.empty()) return 128 + signalNumber(m->Signal);
      return static_cast<int>(m->Code.value_or(125) & 0xff);
    }
  }
  if (!sent && first) std::fprintf(stderr, "taverin-tun-ctl: write: %s\n", std::strerror(writeErr));
  return cmd == "start" ? 125 : status;
}

}  // namespace
