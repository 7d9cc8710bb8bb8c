/*
 * Tests the line protocol from both ends. decodeRequest and decodeMessage are run against tables
 * of accepted lines and exact error texts. encodeMessage and appendMessageLine are checked for key
 * order, escaping and replacement of invalid UTF-8. LineReader, readRequest, writeMsg and writeAll
 * are driven over real socket pairs and pipes. The tables compare error strings verbatim, so any
 * change to a decoder message has to be mirrored here. The socket tests pair the main thread with
 * a writer or reader thread so that payloads larger than kernel buffers cannot deadlock, and
 * deadline checks measure elapsed time with monotonicMs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "base/unique_fd.h"
#include "service/json.h"
#include "service/protocol.h"

namespace tun {
namespace {

// The three-byte UTF-8 form of the replacement character, which both decoder and encoder
// substitute for invalid input; expected strings are built by concatenating it.
const std::string kFFFD = "\xEF\xBF\xBD";

// One row of the request table. Rows that expect an error leave want default-constructed, and want
// is not compared for them.
struct RequestCase {
  std::string line;
  std::string err;  // empty: decodes to want
  Request want;
};

// Each row is decoded on its own. The rows cover white space around the value, case-insensitive
// key matching where the last matching key wins, null as a no-op, unknown keys with arbitrary
// valid values, escapes and surrogates, replacement of raw invalid UTF-8, and the exact text of
// each syntax and type failure.
TEST(Protocol, DecodeRequestTable) {
  RequestCase cases[] = {
      {R"({"cmd":"status"})", "", {"status", "", "", ""}},
      {R"({"cmd":"start","core":"/A.app/core","home":"/Users/u","config":"/Users/u/c.yaml"})", "",
       {"start", "/A.app/core", "/Users/u", "/Users/u/c.yaml"}},
      {" \t{ \"cmd\" : \"stop\" }\r", "", {"stop", "", "", ""}},  // CR before the LF is white space
      {"{\"cmd\":\"stop\"}\r\n", "", {"stop", "", "", ""}},
      {"null", "", {}},
      {" null\r", "", {}},
      {"{}", "", {}},
      {R"({"CMD":"stop","Home":"/h","cOnFiG":"/h/c"})", "", {"stop", "", "/h", "/h/c"}},
      // Every spelling of a key sets the same field: the last occurrence wins.
      {R"({"cmd":"a","CMD":"b"})", "", {"b", "", "", ""}},
      {R"({"CMD":"b","cmd":"a"})", "", {"a", "", "", ""}},
      // null leaves the field as an earlier occurrence set it.
      {R"({"cmd":"stop","cmd":null})", "", {"stop", "", "", ""}},
      {R"({"cmd":null,"core":null})", "", {}},
      {R"({"cmdx":"a","cm":"b","cmd ":"c","kmd":"d"})", "", {}},
      // Unknown keys may hold any valid value.
      {R"({"x":[1,{"a":[true,false,null]},-0.5e+10,1E-400,0,"s"],"y":{},"cmd":"status","z":[]})", "",
       {"status", "", "", ""}},
      // Escapes, also in keys.
      {R"({"c\u006dd":"st\u00f6p"})", "", {"st\xc3\xb6p", "", "", ""}},
      {R"({"cmd":"\"\\\/\b\f\n\r\t"})", "", {"\"\\/\b\f\n\r\t", "", "", ""}},
      {R"({"cmd":"a\u0000b"})", "", {std::string("a\0b", 3), "", "", ""}},
      {R"({"cmd":"\ud83d\ude00"})", "", {"\xf0\x9f\x98\x80", "", "", ""}},
      // Unpaired surrogate escapes become U+FFFD; what follows is decoded on its own.
      {R"({"cmd":"\ud800"})", "", {kFFFD, "", "", ""}},
      {R"({"cmd":"\ud800\u0041"})", "", {kFFFD + "A", "", "", ""}},
      {R"({"cmd":"\udc00x"})", "", {kFFFD + "x", "", "", ""}},
      {R"({"cmd":"\ud800\ud800\udc00"})", "", {kFFFD + "\xf0\x90\x80\x80", "", "", ""}},
      // Raw invalid UTF-8: one U+FFFD per invalid byte; valid sequences kept.
      {"{\"cmd\":\"a\xff" "b\"}", "", {"a" + kFFFD + "b", "", "", ""}},
      {"{\"cmd\":\"\xed\xa0\x80\"}", "", {kFFFD + kFFFD + kFFFD, "", "", ""}},
      {"{\"cmd\":\"\xe6\xad\"}", "", {kFFFD + kFFFD, "", "", ""}},
      {"{\"cmd\":\"\xc0\xaf\xe6\xad\xa3\x7f\"}", "", {kFFFD + kFFFD + "\xe6\xad\xa3\x7f", "", "", ""}},

      // Not exactly one value.
      {"", "unexpected end of JSON input"},
      {"  \r", "unexpected end of JSON input"},
      {R"({"cmd":"stop"}{"cmd":"stop"})", "invalid character '{' after top-level value"},
      {R"({"cmd":"stop"} x)", "invalid character 'x' after top-level value"},
      {"{\"cmd\":\"stop\"}\xff", "invalid character '\\xff' after top-level value"},
      {std::string("{\"cmd\":\"stop\"}\0", 15), "invalid character '\\x00' after top-level value"},
      {"\r{}\r\r", ""},
      // Not an object or null.
      {"[]", "cannot unmarshal array into request"},
      {R"(["cmd","stop"])", "cannot unmarshal array into request"},
      {R"("stop")", "cannot unmarshal string into request"},
      {"5", "cannot unmarshal number into request"},
      {"true", "cannot unmarshal bool into request"},
      {"false", "cannot unmarshal bool into request"},
      // A known key holding another type, wherever it appears.
      {R"({"cmd":5})", "cannot unmarshal number into request field cmd of type string"},
      {R"({"cmd":"x","Cmd":5})", "cannot unmarshal number into request field cmd of type string"},
      {R"({"Cmd":5,"cmd":"x"})", "cannot unmarshal number into request field cmd of type string"},
      {R"({"cmd":true})", "cannot unmarshal bool into request field cmd of type string"},
      {R"({"core":{}})", "cannot unmarshal object into request field core of type string"},
      {R"({"HOME":["a"]})", "cannot unmarshal array into request field home of type string"},
      // A syntax fault anywhere wins over a type mismatch.
      {R"({"cmd":5,"x":tru})", "invalid character '}' in literal true (expecting 'e')"},
      // Syntax.
      {R"({"cmd":"stop",})", "invalid character '}' looking for beginning of object key string"},
      {R"({'cmd':'stop'})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"cmd" "stop"})", "invalid character '\"' after object key"},
      {R"({"cmd":"stop" "x":1})", "invalid character '\"' after object key:value pair"},
      {R"({"x":[1 2]})", "invalid character '2' after array element"},
      {R"({"x":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"cmd":"stop")", "unexpected end of JSON input"},
      {R"({"cmd":"stop)", "unexpected end of JSON input"},
      {R"({"cmd":"st\)", "unexpected end of JSON input"},
      {R"({"cmd":"\u12)", "unexpected end of JSON input"},
      {"{\"cmd\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {"{\"cmd\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {R"({"cmd":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"cmd":"\U0041"})", "invalid character 'U' in string escape code"},
      {R"({"cmd":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"x":01})", "invalid character '1' after object key:value pair"},
      {R"({"x":-})", "invalid character '}' in numeric literal"},
      {R"({"x":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"x":1.e5})", "invalid character 'e' after decimal point in numeric literal"},
      {R"({"x":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"x":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"x":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"x":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"x":NaN})", "invalid character 'N' looking for beginning of value"},
      {R"({"x":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"x":True})", "invalid character 'T' looking for beginning of value"},
      {"-", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"{\"x\":\"\"\xc2\xa0}", "invalid character '\\xc2' after object key:value pair"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the raw line to any failure inside this iteration, so a failing row
    // can be found without an index.
    SCOPED_TRACE(c.line);
    auto r = decodeRequest(c.line);
    // An empty err selects the success path. All four fields are compared even when empty, which
    // catches an ignored key that wrongly sets a field.
    if (c.err.empty()) {
      // error() is only streamed when the assertion fails, that is, when r actually holds an
      // error.
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->Cmd, c.want.Cmd);
      EXPECT_EQ(r->Core, c.want.Core);
      EXPECT_EQ(r->Home, c.want.Home);
      EXPECT_EQ(r->Config, c.want.Config);
    } else {
      // ASSERT_* returns from the whole test function, so the first row with the wrong outcome
      // ends the table run, not just this row.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.err);
    }
  }
}

// nested(d) wraps d arrays inside the request object, so the total depth is d + 1. With kMaxDepth
// - 1 arrays the depth is exactly kMaxDepth and must pass.
TEST(Protocol, NestingDepthIsBoundedWithoutRecursion) {
  auto nested = [](size_t depth) {
    return R"({"cmd":"status","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The object itself is one level.
  auto ok = decodeRequest(nested(json::kMaxDepth - 1));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->Cmd, "status");
  // One more array gives depth kMaxDepth + 1, the first rejected depth. The well-formed text must
  // fail with the depth error, not a syntax error.
  auto deep = decodeRequest(nested(json::kMaxDepth));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text, "exceeded max depth");
  // Far deeper than any stack would take, unterminated.
  auto huge = decodeRequest(std::string(1 << 20, '['));
  // The expected text is the depth error, not end of input, so the limit must be reported once it
  // is crossed rather than after scanning to the end.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text, "exceeded max depth");
}

// Applies each setter lambda in order to a default Message, so a table row can set only the fields
// it cares about.
Message msg(std::initializer_list<std::function<void(Message&)>> setters) {
  Message m;
  for (auto& f : setters) f(m);
  return m;
}

// Each row gives the exact line the encoder must produce. Keys come in a fixed order whatever
// order the setters use, fields left at their defaults are omitted, and code is written even when
// it is 0.
TEST(Protocol, EncodeMessage) {
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {msg({[](Message& m) { m.OK = true; m.Version = "1.1.0"; }}), R"({"ok":true,"version":"1.1.0"})"},
      {msg({[](Message& m) { m.OK = true; m.Running = true; m.PID = 812; }}), R"({"ok":true,"running":true,"pid":812})"},
      {msg({[](Message& m) { m.Error = "unknown command"; }}), R"({"error":"unknown command"})"},
      {msg({[](Message& m) { m.Event = "log"; m.Stream = "stdout"; }}), R"({"event":"log","stream":"stdout"})"},
      {msg({[](Message& m) { m.Event = "exit"; m.Code = 0; }}), R"({"event":"exit","code":0})"},
      {msg({[](Message& m) { m.Event = "exit"; m.Code = -1; m.Signal = signalName(SIGTERM); }}),
       R"({"event":"exit","code":-1,"signal":"SIGTERM"})"},
      {msg({[](Message& m) { m.Event = "exit"; m.Code = -1; m.Signal = signalName(SIGKILL); }}),
       R"({"event":"exit","code":-1,"signal":"SIGKILL"})"},
      {msg({[](Message& m) { m.OK = true; }}), R"({"ok":true})"},  // cleanup that killed nothing
      {Message{}, "{}"},
      // Every field, in the fixed key order.
      {msg({[](Message& m) {
         // Comma operators chain the assignments into one statement. INT64_MIN and INT64_MAX check
         // that both integer fields print their full range.
         m.OK = true, m.Error = "e", m.Version = "v", m.Running = true, m.PID = INT64_MIN;
         m.Killed = INT64_MAX, m.Event = "ev", m.Stream = "st", m.Line = "li", m.Code = 7, m.Signal = "SIG99";
       }}),
       R"({"ok":true,"error":"e","version":"v","running":true,"pid":-9223372036854775808,)"
       R"("killed":9223372036854775807,"event":"ev","stream":"st","line":"li","code":7,"signal":"SIG99"})"},
      // Escapes and invalid UTF-8 in text.
      {msg({[](Message& m) { m.Line = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0z", 16); }}),
       R"({"line":"q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f" R"(\u0000z"})"},
      {msg({[](Message& m) { m.Line = "a\xff" "b\xed\xa0\x80" "c\xe6\xad"; }}),
       "{\"line\":\"a" + kFFFD + "b" + kFFFD + kFFFD + kFFFD + "c" + kFFFD + kFFFD + "\"}"},
      {msg({[](Message& m) { m.Line = "caf\xc3\xa9 \xf0\x9f\x98\x80 <&> \xe2\x80\xa8\xe2\x80\xa9 \xef\xbf\xbd"; }}),
       "{\"line\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 <&> \\u2028\\u2029 \xef\xbf\xbd\"}"},
  };
  // Both entry points are checked for every row against the same expected text.
  for (const auto& c : cases) {
    EXPECT_EQ(encodeMessage(c.m), c.want);
    // A non-empty prefix proves that appendMessageLine adds exactly the encoded text plus one line
    // feed, without clearing or overwriting what the buffer held.
    std::string batch = "prev\n";
    appendMessageLine(batch, c.m);
    EXPECT_EQ(batch, "prev\n" + c.want + "\n");
  }
}

// signalName spells a few common signals by name. Any other number becomes SIG followed by its
// decimal value, as with 3 and 31 here.
TEST(Protocol, SignalNames) {
  EXPECT_EQ(signalName(1), "SIGHUP");
  EXPECT_EQ(signalName(2), "SIGINT");
  EXPECT_EQ(signalName(6), "SIGABRT");
  EXPECT_EQ(signalName(9), "SIGKILL");
  EXPECT_EQ(signalName(11), "SIGSEGV");
  EXPECT_EQ(signalName(15), "SIGTERM");
  EXPECT_EQ(signalName(3), "SIG3");
  EXPECT_EQ(signalName(31), "SIG31");
}

// Compares every field separately so a failure names the field. Code is an optional, so its
// presence must match as well as its value.
void expectSame(const Message& a, const Message& b) {
  EXPECT_EQ(a.OK, b.OK);
  EXPECT_EQ(a.Error, b.Error);
  EXPECT_EQ(a.Version, b.Version);
  EXPECT_EQ(a.Running, b.Running);
  EXPECT_EQ(a.PID, b.PID);
  EXPECT_EQ(a.Killed, b.Killed);
  EXPECT_EQ(a.Event, b.Event);
  EXPECT_EQ(a.Stream, b.Stream);
  EXPECT_EQ(a.Line, b.Line);
  EXPECT_EQ(a.Code, b.Code);
  EXPECT_EQ(a.Signal, b.Signal);
}

// A fully populated message, an exit event holding only the most negative code, and an empty
// message must each decode to exactly what was encoded.
TEST(Protocol, DecodeMessageRoundTrip) {
  Message all;
  all.OK = true, all.Error = "x\ny", all.Version = "1.1.0", all.Running = true, all.PID = -5;
  // Constructing with an explicit length of 7 keeps the leading NUL, where a plain C string would
  // end.
  all.Killed = 3, all.Event = "log", all.Stream = "stderr", all.Line = std::string("\0\x1f\"\\\xe2\x80\xa8", 7);
  all.Code = 0, all.Signal = "SIGSEGV";
  Message exitOnly;
  exitOnly.Event = "exit";
  exitOnly.Code = INT64_MIN;
  // The braced list copies each Message into an initializer_list, so m refers to those copies.
  for (const Message& m : {all, exitOnly, Message{}}) {
    auto d = decodeMessage(encodeMessage(m));
    ASSERT_TRUE(d.ok()) << d.error().text;
    expectSame(*d, m);
  }
}

// The decoder accepts more than the encoder emits: keys match case-insensitively, unknown keys
// with any value are skipped, and null clears an optional but leaves a plain field as it was.
TEST(Protocol, DecodeMessageRules) {
  auto d = decodeMessage(R"({"OK":true,"Pid":12,"extra":{"a":[1]},"code":0})");
  ASSERT_TRUE(d.ok()) << d.error().text;
  EXPECT_TRUE(d->OK);
  EXPECT_EQ(d->PID, 12);
  EXPECT_EQ(d->Code, 0);  // present, also when 0
  d = decodeMessage(R"({"event":"exit"})");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->Code.has_value());
  d = decodeMessage(R"({"code":4,"code":null,"pid":3,"pid":null})");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->Code.has_value());  // null makes the optional absent
  EXPECT_EQ(d->PID, 3);              // and leaves plain fields alone
  // Both int64 extremes must parse exactly, and an explicit false for ok is accepted.
  d = decodeMessage(R"({"pid":-9223372036854775808,"killed":9223372036854775807,"ok":false})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->PID, INT64_MIN);
  EXPECT_EQ(d->Killed, INT64_MAX);
  EXPECT_FALSE(d->OK);
  // Number errors quote the literal as written, such as 1.5 or 1e3, while errors for other JSON
  // types name only the type.
  struct Bad {
    const char* line;
    const char* err;
  } bad[] = {
      {R"({"pid":1.5})", "cannot unmarshal number 1.5 into message field pid of type int64"},
      {R"({"pid":1e3})", "cannot unmarshal number 1e3 into message field pid of type int64"},
      {R"({"code":9223372036854775808})", "cannot unmarshal number 9223372036854775808 into message field code of type int64"},
      {R"({"pid":"1"})", "cannot unmarshal string into message field pid of type int64"},
      {R"({"ok":1})", "cannot unmarshal number into message field ok of type bool"},
      {R"({"line":false})", "cannot unmarshal bool into message field line of type string"},
      {"[1]", "cannot unmarshal array into message"},
      {R"({"ok":true)", "unexpected end of JSON input"},
  };
  // Each bad line must fail with its exact text; an accepted line ends the test before error() is
  // read.
  for (const auto& b : bad) {
    auto r = decodeMessage(b.line);
    ASSERT_FALSE(r.ok()) << b.line;
    EXPECT_EQ(r.error().text, b.err);
  }
}

// A connected stream pair: the reader's end and the client's end.
struct Conn {
  // reader is handed to LineReader, and client acts as the peer that writes requests.
  UniqueFd reader, client;
  Conn() {
    int sv[2];
    // A stream socket carries no message boundaries, so lines can only be found by scanning the
    // data for line feeds.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    reader.reset(sv[0]);
    client.reset(sv[1]);
  }
  // Writes from a thread, so data larger than the socket buffer cannot block the test.
  std::thread send(std::string data, bool closeAfter) {
    // The thread captures this and writes through client, so the caller must join it before the
    // Conn is destroyed.
    return std::thread([this, data = std::move(data), closeAfter] {
      EXPECT_TRUE(writeAll(client.get(), data).ok());
      // Shutting down only the write side lets the reader see end of input while both descriptors
      // stay open.
      if (closeAfter) shutdown(client.get(), SHUT_WR);
    });
  }
};

// The first line is padded with spaces to kRequestBufferSize - 1 bytes, so with its line feed it
// fills the buffer exactly. The ASSERT_EQ confirms 65536 bytes.
TEST(LineReader, LineOfExactlyBufferSizeIsReadAndLaterLinesKept) {
  Conn c;
  std::string first = R"({"cmd":"status"})";
  first.resize(kRequestBufferSize - 1, ' ');
  first += "\n";
  ASSERT_EQ(first.size(), 65536u);
  // The rest of the input follows in the same stream: a valid stop request, an array line, and a
  // final object with no line feed. The write side is then shut so the reader reaches end of
  // input.
  std::thread w = c.send(first + "{\"cmd\":\"stop\"}\n[]\n{\"cmd\":\"x\"", true);
  LineReader r(c.reader.get());
  ReadResult a = readRequest(r);
  ASSERT_EQ(a.outcome, ReadOutcome::Request) << a.error;
  EXPECT_EQ(a.request.Cmd, "status");
  ReadResult b = readRequest(r);
  ASSERT_EQ(b.outcome, ReadOutcome::Request) << b.error;
  EXPECT_EQ(b.request.Cmd, "stop");
  // A line that is valid JSON but not a request yields BadRequest, with the decoder text prefixed
  // by "bad request: ". The next read continues with the following input.
  ReadResult bad = readRequest(r);
  EXPECT_EQ(bad.outcome, ReadOutcome::BadRequest);
  EXPECT_EQ(bad.error, "bad request: cannot unmarshal array into request");
  // A complete object without its line feed before the end of input is dropped.
  ReadResult end = readRequest(r);
  EXPECT_EQ(end.outcome, ReadOutcome::EndOfInput);
  EXPECT_TRUE(end.request.Cmd.empty());
  w.join();
}

// kRequestBufferSize bytes with no line feed fill the whole buffer, so the reader must give up
// with TooLarge even though a line feed follows two bytes later.
TEST(LineReader, FullBufferWithoutLineFeedIsTooLarge) {
  Conn c;
  // The write side stays open, so the outcome cannot come from end of input.
  std::thread w = c.send(std::string(kRequestBufferSize, 'a') + "bc\n", false);
  LineReader r(c.reader.get());
  ReadResult res = readRequest(r);
  EXPECT_EQ(res.outcome, ReadOutcome::TooLarge);
  EXPECT_EQ(res.error, "request too large");
  w.join();
}

// Two requests and an empty line arrive in one write, so a single read can bring several lines at
// once. The CRLF line must still decode, since CR counts as white space to the parser.
TEST(LineReader, CrLfAndSeveralLinesInOneWrite) {
  Conn c;
  std::string data =
      "{\"cmd\":\"start\",\"core\":\"/c\",\"home\":\"/h\",\"config\":\"/h/c\"}\r\n{\"cmd\":\"stop\"}\n\n";
  // One direct write is enough because this data is far smaller than a socket buffer.
  ASSERT_EQ(write(c.client.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  LineReader r(c.reader.get());
  ReadResult a = readRequest(r);
  ASSERT_EQ(a.outcome, ReadOutcome::Request) << a.error;
  EXPECT_EQ(a.request.Cmd, "start");
  EXPECT_EQ(a.request.Config, "/h/c");
  ReadResult b = readRequest(r);
  ASSERT_EQ(b.outcome, ReadOutcome::Request) << b.error;
  EXPECT_EQ(b.request.Cmd, "stop");
  // An empty line is not skipped. It reaches the decoder and is reported as unexpected end of JSON
  // input.
  ReadResult empty = readRequest(r);
  EXPECT_EQ(empty.outcome, ReadOutcome::BadRequest);
  EXPECT_EQ(empty.error, "bad request: unexpected end of JSON input");
}

// The writer keeps the connection busy with a byte every 20 ms and never sends a line feed, so
// only the 300 ms deadline can end the read. The bounds check that the read lasted at least until
// the deadline and well under the writer's 5 s run.
TEST(LineReader, DeadlineCutsOffTricklingClient) {
  Conn c;
  std::atomic<bool> stop{false};
  std::thread w([&] {
    // One byte every 20 ms, never a line feed, for at most 5 s.
    for (int i = 0; i < 250 && !stop; ++i) {
      // MSG_NOSIGNAL turns a closed peer into a failed send that ends the loop, instead of a
      // SIGPIPE that would kill the test process.
      if (::send(c.client.get(), "x", 1, MSG_NOSIGNAL) != 1) break;
      usleep(20000);
    }
  });
  LineReader r(c.reader.get());
  int64_t t0 = monotonicMs();
  r.setDeadline(t0 + 300);
  ReadResult res = readRequest(r);
  int64_t took = monotonicMs() - t0;
  // stop is set before join, so the writer exits after its current sleep rather than running its
  // full 250 iterations.
  stop = true;
  w.join();
  EXPECT_EQ(res.outcome, ReadOutcome::ReadError);
  // A timeout surfaces as ReadError with ETIMEDOUT in sys and a fixed message.
  EXPECT_EQ(res.sys, ETIMEDOUT);
  EXPECT_EQ(res.error, "read: i/o timeout");
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 4000);
}

// A deadline already in the past is cleared before any read, so readRequest must block until the
// write arriving 50 ms later instead of timing out at once.
TEST(LineReader, ClearedDeadlineWaitsAndResetIsPassedOn) {
  Conn c;
  LineReader r(c.reader.get());
  r.setDeadline(monotonicMs() - 1);
  r.clearDeadline();
  std::thread w([&] {
    usleep(50000);
    EXPECT_EQ(write(c.client.get(), "{}\n", 3), 3);
  });
  ReadResult ok = readRequest(r);
  w.join();
  EXPECT_EQ(ok.outcome, ReadOutcome::Request) << ok.error;
  // A peer that closes with data it never read resets the connection.
  ASSERT_EQ(write(c.reader.get(), "unread", 6), 6);
  c.client.reset();
  // The reset is reported as ReadError with ECONNRESET and a fixed message, not as end of input.
  ReadResult res = readRequest(r);
  EXPECT_EQ(res.outcome, ReadOutcome::ReadError);
  EXPECT_EQ(res.sys, ECONNRESET);
  EXPECT_EQ(res.error, "read: connection reset by peer");
}

// writeMsg sends the encoded message followed by a line feed. The short line fits in one 64-byte
// read.
TEST(WriteMsg, WholeLinesToSocketsAndPipes) {
  Conn c;
  Message m;
  m.OK = true;
  m.PID = 812;
  ASSERT_TRUE(writeMsg(c.client.get(), m).ok());
  char buf[64];
  ssize_t n = read(c.reader.get(), buf, sizeof buf);
  // A failed read (n <= 0) compares as the empty string instead of building a string from a
  // negative length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "{\"ok\":true,\"pid\":812}\n");

  // Larger than any pipe buffer: written in full through partial writes.
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  std::string big(1 << 20, 'z');
  std::string got;
  // The reader thread drains the pipe until read returns 0, which can only happen once the write
  // end is closed.
  std::thread reader([&] {
    char b[65536];
    ssize_t k;
    while ((k = read(rd.get(), b, sizeof b)) > 0) got.append(b, static_cast<size_t>(k));
  });
  Status st = writeAll(wr.get(), big);
  // Closing the write end before join is required, otherwise the reader would block forever
  // waiting for more data.
  wr.reset();
  reader.join();
  EXPECT_TRUE(st.ok()) << st.error().text;
  EXPECT_EQ(got, big);

  // A closed peer is an error, not SIGPIPE.
  c.reader.reset();
  // With the reader end closed, writeMsg must return EPIPE with a fixed text. Reaching the checks
  // shows the process did not die from SIGPIPE.
  Status closed = writeMsg(c.client.get(), m);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().sys, EPIPE);
  EXPECT_EQ(closed.error().text, "write: broken pipe");
}

}  // namespace
}  // namespace tun

namespace tun {
namespace {

// The writer skips plain bytes in blocks: a special byte at any offset of a
// long line must still be escaped or replaced, and decode back unchanged.
TEST(Protocol, EncodeSpecialByteAtEveryOffset) {
  // Each special is a byte sequence the encoder treats differently from plain ASCII: quote,
  // backslash, line feed, NUL, a low control byte, DEL, and two multi-byte sequences.
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8"};
  for (const auto& sp : specials) {
    // Offsets 0 to 23, each followed by 17 plain bytes, place the special at many positions
    // relative to any fixed block boundary, with plain bytes after it in every case.
    for (size_t off = 0; off < 24; ++off) {
      Message m;
      m.Line = std::string(off, 'a') + sp + std::string(17, 'b');
      std::string line = encodeMessage(m);
      // No byte below 0x20 may appear in the encoded line, or the one-message-per-line framing
      // would break.
      for (unsigned char c : line) ASSERT_GE(c, 0x20u) << off;
      auto back = decodeMessage(line);
      ASSERT_TRUE(back.ok()) << line;
      EXPECT_EQ(back->Line, m.Line) << off;
    }
    // A lone 0xFF byte between plain runs must come back as one replacement character, with the
    // plain bytes around it intact.
    Message bad;
    bad.Line = std::string(9, 'a') + "\xff" + std::string(9, 'b');
    EXPECT_EQ(decodeMessage(encodeMessage(bad))->Line, std::string(9, 'a') + "\xef\xbf\xbd" + std::string(9, 'b'));
  }
}

}  // namespace
}  // namespace tun
