// The protocol codecs: "log" records of 60-byte output lines encoded into one
// batch buffer (the event relay's hot path), and request lines decoded.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "service/protocol.h"

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // Plain ASCII, and a mix with a tab, a quote and multi-byte characters.
  std::vector<std::string> lines = {
      std::string("2024-05-01T10:00:00Z INFO dial tcp 10.0.0.1:443 ok ") + "proxy-01",
      "2024-05-01T10:00:00Z WARN \t\"caf\xc3\xa9\" \xe6\xad\xa3 retry 3 of 5 backoff 200ms",
  };
  // The ASCII line is 59 bytes and gains one 'x'; the mixed line is longer and is cut to its first
  // 60 bytes, so both cases encode the same length.
  for (auto& l : lines) l.resize(60, 'x');
  const long kLines = 20'000'000;
  const long kBatch = 256;
  for (const auto& text : lines) {
    tun::Message m;
    m.Event = "log";
    m.Stream = "stdout";
    m.Line = text;
    std::string batch;
    // 256 records of at most 128 bytes each fit in 32,768 bytes, so the timed loop appends without
    // regrowing the buffer.
    batch.reserve(kBatch * 128);
    size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    // 20,000,000 is exactly 78,125 batches of 256, so the rate divides by the true record count.
    for (long i = 0; i < kLines; i += kBatch) {
      batch.clear();
      for (long k = 0; k < kBatch; ++k) tun::appendMessageLine(batch, m);
      // Summed before the next clear, this gives the total encoded output behind the MB/s figure.
      bytes += batch.size();
    }
    double s = seconds(t0);
    // The loop iterates by reference, so comparing addresses tells which of the two lines is being
    // measured.
    std::printf("encode log record, 60-byte %s line: %.2f M lines/s (%.0f MB/s of output)\n",
                &text == &lines[0] ? "ASCII" : "mixed", kLines / s / 1e6, bytes / s / 1e6);
  }

  const std::string req =
      R"({"cmd":"start","core":"/Applications/Taverin.app/Contents/MacOS/core",)"
      R"("home":"/Users/someone/Library/Application Support/taverin","config":"/Users/someone/Library/Application Support/taverin/config.yaml"})";
  const long kRequests = 1'000'000;
  size_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < kRequests; ++i) {
    auto r = tun::decodeRequest(req);
    // Using each decoded Config keeps the decode result live; the printed sink / kRequests is the
    // path's length.
    sink += r.ok() ? r->Config.size() : 0;
  }
  double s = seconds(t0);
  std::printf("decode start request (%zu bytes): %.2f M requests/s (%zu)\n", req.size(), kRequests / s / 1e6,
              sink / kRequests);
  return 0;
}
