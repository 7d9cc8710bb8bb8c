// Fuzzes the client protocol codecs: request and message decoding of arbitrary
// lines, and the encoder on arbitrary text. Every decoded record must survive
// encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "service/json.h"
#include "service/protocol.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// s with each invalid UTF-8 byte replaced by U+FFFD, as the encoder must write it.
std::string sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = tun::decodeUtf8(s, i, &len);
    if (c == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool same(const tun::Message& a, const tun::Message& b) {
  return a.OK == b.OK && a.Error == b.Error && a.Version == b.Version && a.Running == b.Running &&
         a.PID == b.PID && a.Killed == b.Killed && a.Event == b.Event && a.Stream == b.Stream &&
         a.Line == b.Line && a.Code == b.Code && a.Signal == b.Signal;
}

// Encoded records are single compact lines without raw control characters.
void checkLine(const std::string& enc) {
  for (char c : enc) check(static_cast<unsigned char>(c) >= 0x20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto req = tun::decodeRequest(in);
  if (req.ok()) {
    check(tun::json::validate(in).ok());
    const std::string* fields[] = {&req->Cmd, &req->Core, &req->Home, &req->Config};
    std::string again = "{";
    const char* keys[] = {"\"cmd\":", ",\"core\":", ",\"home\":", ",\"config\":"};
    for (int i = 0; i < 4; ++i) {
      check(sanitized(*fields[i]) == *fields[i]);  // decoded text is valid UTF-8
      again += keys[i];
      tun::json::appendQuoted(again, *fields[i]);
    }
    again += "}";
    auto req2 = tun::decodeRequest(again);
    check(req2.ok());
    check(req2->Cmd == req->Cmd && req2->Core == req->Core && req2->Home == req->Home &&
          req2->Config == req->Config);
  }

  auto msg = tun::decodeMessage(in);
  if (msg.ok()) {
    std::string enc = tun::encodeMessage(*msg);
    checkLine(enc);
    auto msg2 = tun::decodeMessage(enc);
    check(msg2.ok());
    check(same(*msg, *msg2));
    check(tun::encodeMessage(*msg2) == enc);
  }

  // The encoder on arbitrary text: decodes back to the text with invalid bytes replaced.
  tun::Message line;
  line.Event = "log";
  line.Stream = "stdout";
  line.Line = std::string(in);
  line.Code = static_cast<int64_t>(size) - 100;
  std::string enc = tun::encodeMessage(line);
  checkLine(enc);
  auto back = tun::decodeMessage(enc);
  check(back.ok());
  check(back->Line == sanitized(in));
  check(back->Code == line.Code);
  return 0;
}
