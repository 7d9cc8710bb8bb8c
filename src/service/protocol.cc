/*
 * Encodes and decodes the client protocol's one-line JSON records and moves them over a file
 * descriptor. LineReader reads a request line into a fixed buffer under an optional monotonic
 * deadline, and readRequest then validates and decodes it. Replies are built by appendMessageLine
 * as one JSON object plus a line feed, and writeAll writes them whole. Decoding matches keys
 * case-insensitively against a fixed field table, ignores unknown keys and lets a later occurrence
 * of a key override an earlier one.
 */
#include "service/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "service/json.h"

namespace tun {
namespace {

// ASCII-only case folding: the protocol's key names are plain ASCII words, and
// no two fields of one record differ only in case, so a folded match is unique
// and an exact match needs no separate preference.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Example: {"cmd":1} gives cannot unmarshal number into request field cmd of type string.
Unexpected typeError(json::Kind got, const char* record, std::string_view key, const char* want) {
  return fail(std::string("cannot unmarshal ") + json::kindName(got) + " into " + record + " field " +
              std::string(key) + " of type " + want);
}

// Validates line and returns its top-level object; nullopt for JSON null.
Result<std::optional<json::Value>> topObject(std::string_view line, const char* record) {
  if (Status st = json::validate(line); !st) return fail(st.error());
  json::Value top = json::topLevel(line);
  // A JSON null line decodes as an empty record, not an error; any other non-object top value
  // fails, e.g. "[]" gives cannot unmarshal array into request.
  if (top.kind == json::Kind::Null) return std::optional<json::Value>();
  if (top.kind != json::Kind::Object) {
    return fail(std::string("cannot unmarshal ") + json::kindName(top.kind) + " into " + record);
  }
  return std::optional<json::Value>(top);
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

Unexpected readFailure(int err) {
  // Deadline expiry is reported as read: i/o timeout, with ETIMEDOUT as its system error code.
  if (err == ETIMEDOUT) return fail("read: i/o timeout", ETIMEDOUT);
  return fail("read: " + errnoText(err), err);
}

}  // namespace

void appendMessageLine(std::string& out, const Message& m) {
  out.push_back('{');
  bool first = true;
  // key is the quoted key with its colon, so each field costs no allocation.
  auto key = [&](std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    out.append(k);
  };
  auto text = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    json::appendQuoted(out, v);
  };
  auto integer = [&](std::string_view k, int64_t v) {
    key(k);
    appendInt(out, v);
  };
  // Fields are written in a fixed order, and each is left out when empty, false or zero. The
  // exception is code, which is written whenever present, even as 0. For example, OK with PID 42
  // gives {"ok":true,"pid":42} and a line feed.
  if (m.OK) key("\"ok\":true");
  text("\"error\":", m.Error);
  text("\"version\":", m.Version);
  if (m.Running) key("\"running\":true");
  if (m.PID != 0) integer("\"pid\":", m.PID);
  if (m.Killed != 0) integer("\"killed\":", m.Killed);
  text("\"event\":", m.Event);
  text("\"stream\":", m.Stream);
  text("\"line\":", m.Line);
  if (m.Code) integer("\"code\":", *m.Code);
  text("\"signal\":", m.Signal);
  out.append("}\n");
}

std::string encodeMessage(const Message& m) {
  std::string out;
  out.reserve(64 + m.Line.size() + m.Error.size());
  appendMessageLine(out, m);
  out.pop_back();  // the line feed
  return out;
}

Result<Request> decodeRequest(std::string_view line) {
  auto top = topObject(line, "request");
  if (!top) return fail(std::move(top.error()));
  Request r;
  if (!*top) return r;
  struct Field {
    const char* key;
    std::string* value;
  } fields[] = {{"cmd", &r.Cmd}, {"core", &r.Core}, {"home", &r.Home}, {"config", &r.Config}};
  json::MemberCursor cur(**top);
  std::string key;
  json::Value v;
  while (cur.next(&key, &v)) {
    for (auto& f : fields) {
      if (!equalFold(key, f.key)) continue;
      // null keeps what an earlier occurrence of the key set.
      if (v.kind == json::Kind::Null) break;
      if (v.kind != json::Kind::String) return typeError(v.kind, "request", f.key, "string");
      // Clearing first makes a repeated key replace the earlier value rather than extend it.
      f.value->clear();
      json::appendUnquoted(*f.value, v.raw);
      break;
    }
  }
  return r;
}

Result<Message> decodeMessage(std::string_view line) {
  auto top = topObject(line, "message");
  if (!top) return fail(std::move(top.error()));
  Message m;
  if (!*top) return m;
  enum Type { Bool, Int, Text, OptInt };
  struct Field {
    const char* key;
    Type type;
    void* value;
  } fields[] = {
      {"ok", Bool, &m.OK},         {"error", Text, &m.Error},   {"version", Text, &m.Version},
      {"running", Bool, &m.Running}, {"pid", Int, &m.PID},       {"killed", Int, &m.Killed},
      {"event", Text, &m.Event},   {"stream", Text, &m.Stream}, {"line", Text, &m.Line},
      {"code", OptInt, &m.Code},   {"signal", Text, &m.Signal},
  };
  json::MemberCursor cur(**top);
  std::string key;
  json::Value v;
  while (cur.next(&key, &v)) {
    for (auto& f : fields) {
      if (!equalFold(key, f.key)) continue;
      if (v.kind == json::Kind::Null) {
        // An optional value becomes absent; the others keep their value.
        if (f.type == OptInt) static_cast<std::optional<int64_t>*>(f.value)->reset();
        break;
      }
      // The field's type picks the cast of value; a JSON kind that does not fit the type fails the
      // whole decode.
      switch (f.type) {
        case Bool:
          if (v.kind != json::Kind::Bool) return typeError(v.kind, "message", f.key, "bool");
          *static_cast<bool*>(f.value) = v.isTrue();
          break;
        case Text:
          if (v.kind != json::Kind::String) return typeError(v.kind, "message", f.key, "string");
          static_cast<std::string*>(f.value)->clear();
          json::appendUnquoted(*static_cast<std::string*>(f.value), v.raw);
          break;
        case Int:
        case OptInt: {
          if (v.kind != json::Kind::Number) return typeError(v.kind, "message", f.key, "int64");
          // A number that parseInt64 refuses fails with its raw text, e.g. cannot unmarshal number
          // 1.5 into message field pid of type int64.
          auto n = json::parseInt64(v.raw);
          if (!n) return fail("cannot unmarshal number " + std::string(v.raw) + " into message field " + f.key + " of type int64");
          if (f.type == Int) {
            *static_cast<int64_t*>(f.value) = *n;
          } else {
            *static_cast<std::optional<int64_t>*>(f.value) = *n;
          }
          break;
        }
      }
      break;
    }
  }
  return m;
}

// Known signals get names and others a numbered form, e.g. 3 gives SIG3.
std::string signalName(int sig) {
  switch (sig) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 6: return "SIGABRT";
    case 9: return "SIGKILL";
    case 11: return "SIGSEGV";
    case 15: return "SIGTERM";
    default: return "SIG" + std::to_string(sig);
  }
}

// The buffer holds kRequestBufferSize bytes; buffered data lies between start_ and end_ and may
// hold several lines.
LineReader::LineReader(int fd) : fd_(fd), buf_(new char[kRequestBufferSize]) {}

// ms is an absolute time on the monotonicMs clock; a value of zero or below means reads wait
// without limit.
void LineReader::setDeadline(int64_t ms) { deadlineMs_ = ms; }

// Returns the next line without its line feed (a carriage return stays in it) and reads more only
// when no line feed is buffered. Bytes after the line stay buffered for the next call.
ReadResult LineReader::readLine(std::string* line) {
  ReadResult res;
  size_t scanned = start_;  // bytes before this index hold no line feed
  for (;;) {
    if (const void* lf = std::memchr(buf_.get() + scanned, '\n', end_ - scanned)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(lf) - buf_.get());
      line->assign(buf_.get() + start_, at - start_);
      start_ = at + 1;
      // When the buffer is drained, both indices reset so the next read starts at the front.
      if (start_ == end_) start_ = end_ = 0;
      res.outcome = ReadOutcome::Request;
      return res;
    }
    scanned = end_;
    // A window that spans the whole buffer with no line feed means the line cannot fit.
    if (end_ - start_ == kRequestBufferSize) {
      // Like a full buffered reader: the buffered part of the line is consumed.
      start_ = end_ = 0;
      res.outcome = ReadOutcome::TooLarge;
      res.error = "request too large";
      return res;
    }
    // Only when reading has reached the buffer end is the unread part moved to the front, making
    // room for the next read.
    if (end_ == kRequestBufferSize) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned = end_;
      start_ = 0;
    }
    if (deadlineMs_ > 0) {
      // Waiting is bounded by the time left before each read, so a peer that
      // sends one byte at a time cannot push the deadline out.
      int64_t left = deadlineMs_ - monotonicMs();
      if (left <= 0) {
        auto f = readFailure(ETIMEDOUT);
        res.outcome = ReadOutcome::ReadError;
        res.error = f.error.text;
        res.sys = f.error.sys;
        return res;
      }
      pollfd p{fd_, POLLIN, 0};
      // poll takes an int time-out, so longer waits are capped at INT_MAX and the loop covers the
      // rest.
      int n = ::poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      if (n < 0 && errno != EINTR) {
        auto f = readFailure(errno);
        res.outcome = ReadOutcome::ReadError;
        res.error = f.error.text;
        res.sys = f.error.sys;
        return res;
      }
      if (n <= 0) continue;  // time-out or signal: check the clock again
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, kRequestBufferSize - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto f = readFailure(errno);
      res.outcome = ReadOutcome::ReadError;
      res.error = f.error.text;
      res.sys = f.error.sys;
      return res;
    }
    if (n == 0) {
      start_ = end_ = 0;  // a partial line is dropped
      res.outcome = ReadOutcome::EndOfInput;
      return res;
    }
    end_ += static_cast<size_t>(n);
  }
}

// True when a complete line is already buffered, so the next readLine returns it without reading
// the descriptor.
bool LineReader::hasBufferedLine() const {
  return std::memchr(buf_.get() + start_, '\n', end_ - start_) != nullptr;
}

ReadResult readRequest(LineReader& r) {
  std::string line;
  ReadResult res = r.readLine(&line);
  if (res.outcome != ReadOutcome::Request) return res;
  auto req = decodeRequest(line);
  // A malformed line is reported as BadRequest with the decoder's text after "bad request: "; the
  // line is already consumed, so the reader can go on to the next one.
  if (!req) {
    res.outcome = ReadOutcome::BadRequest;
    res.error = "bad request: " + req.error().text;
    return res;
  }
  res.request = std::move(*req);
  return res;
}

Status writeAll(int fd, std::string_view data) {
  // send with MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Once ENOTSOCK shows the
  // descriptor is not a socket, the rest of the call uses write.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == ENOTSOCK && socket) {
        socket = false;
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // A non-blocking descriptor: wait for room rather than leave half a record.
        pollfd p{fd, POLLOUT, 0};
        // Waits without a time-out; a poll failure other than EINTR ends the write.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail("write: " + errnoText(errno), errno);
        continue;
      }
      return fail("write: " + errnoText(err), err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status writeMsg(int fd, const Message& m) {
  std::string line;
  // The whole record, line feed included, is built first and then handed to writeAll.
  line.reserve(64 + m.Line.size() + m.Error.size());
  appendMessageLine(line, m);
  return writeAll(fd, line);
}

// Milliseconds on a monotonic clock, unaffected by wall-clock changes; only differences between
// readings mean anything.
int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace tun
