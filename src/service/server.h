// The privileged service: the socket, the accept loop, one task per
// connection (identify, authorize, read one request under a 30-second
// deadline, dispatch), and the shutdown on SIGINT/SIGTERM.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/tasks.h"
#include "base/unique_fd.h"
#include "core/core.h"

namespace tun {

// Serves one accepted connection completely; the caller closes it.
void handle(Helper& h, int fd);

// The start session for a decoded start request (writes every reply itself).
void startSession(Helper& h, int fd, LineReader& reader, const PeerInfo& peer, const Request& req);

// Checks the three paths of a start request; the error text goes to the client.
Status validateStart(const Helper& h, const PeerInfo& peer, const Request& req);

// The daemon: start-up steps, then the accept loop until the listener closes.
// `uids` is the list as it came from the command line.
Status serve(const std::vector<uint32_t>& uids);

// The socket service on a given layout, for the daemon and in-process tests.
class Server {
 public:
  explicit Server(Helper& h) : h_(h) {}
  ~Server();  // closes the listener, ends open connections, waits for their tasks
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Removes a stale socket file, binds, listens, sets mode 0666.
  Status listen();
  // Accepts until the listener is closed; returns then.
  void acceptLoop();
  // Closes the listener (ending acceptLoop) and removes the socket file.
  void closeListener();

 private:
  Helper& h_;
  std::atomic<int> listenFd_{-1};
  std::atomic<bool> closing_{false};
  TaskGroup conns_;
  std::mutex connMu_;
  std::set<int> openConns_;  // guarded by connMu_: shut down by the destructor
};

}  // namespace tun
