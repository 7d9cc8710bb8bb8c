// The client protocol: newline-delimited JSON records over a Unix stream socket.
// Clients send `Request` records; the helper sends `Message` records (replies
// and, during a start session, the core's events).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tun {

struct Request {
  std::string Cmd;
  std::string Core;
  std::string Home;
  std::string Config;
};

struct Message {
  bool OK = false;
  std::string Error;
  std::string Version;
  bool Running = false;
  int64_t PID = 0;
  int64_t Killed = 0;
  std::string Event;
  std::string Stream;
  std::string Line;
  std::optional<int64_t> Code;
  std::string Signal;
};

inline constexpr size_t kRequestBufferSize = 65536;

// Compact JSON in field order, empty fields left out (Code when absent),
// invalid UTF-8 replaced by U+FFFD. No trailing line feed.
std::string encodeMessage(const Message& m);
// Appends encodeMessage(m) and "\n" to out (for batching several records).
void appendMessageLine(std::string& out, const Message& m);

// Decodes one request line (without its "\n"). Errors are the JSON reader's
// description, without the "bad request: " prefix.
Result<Request> decodeRequest(std::string_view line);
// Decodes one message line (used by the client tool and tests).
Result<Message> decodeMessage(std::string_view line);

// "SIGTERM" etc. for the six named signals, else "SIG<n>".
std::string signalName(int sig);

enum class ReadOutcome { Request, EndOfInput, TooLarge, BadRequest, ReadError };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::EndOfInput;
  Request request;    // when outcome == Request
  std::string error;  // "request too large", "bad request: ...", or the read failure's text
  int sys = 0;        // errno of a read failure (ETIMEDOUT for the deadline)
};

// The connection's buffered reader: one fixed 65,536-byte buffer kept with the
// connection, so bytes after a line stay for the next read. Not thread-safe;
// one reader task at a time. Does not own the descriptor.
class LineReader {
 public:
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Absolute deadline on CLOCK_MONOTONIC in ms (0: none). A read that would
  // pass it fails with "read: i/o timeout" (ETIMEDOUT); a client trickling
  // bytes cannot extend it.
  void setDeadline(int64_t monotonicMs);
  void clearDeadline() { setDeadline(0); }

  // Next line without its "\n". EndOfInput when the peer closed before a
  // complete line (a partial line is dropped); TooLarge when the buffer is
  // full without a line feed; ReadError otherwise.
  ReadResult readLine(std::string* line);

  // A complete line is already buffered: readLine returns it without reading.
  bool hasBufferedLine() const;

 private:
  int fd_;
  int64_t deadlineMs_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
};

// readLine + decodeRequest: the five outcomes.
ReadResult readRequest(LineReader& r);

// Writes the record and "\n" in full (one write; retried only for partial
// writes and EINTR). MSG_NOSIGNAL: a closed peer is an error, not a signal.
Status writeMsg(int fd, const Message& m);
// Writes already encoded lines in full.
Status writeAll(int fd, std::string_view data);

int64_t monotonicMs();

}  // namespace tun
