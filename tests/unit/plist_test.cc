/*
 * Tests the launchd property list. buildPlist must produce an exact text for the given uids, and
 * mergeUIDs combines command-line uids with installed ones. The scanner finds each
 * '<string>--uid</string>' followed, after white space only, by a '<string>digits</string>'
 * holding a 32-bit value. It must agree with plistUIDPattern under std::regex and give the same
 * answer when fed in pieces through PlistUIDScanner. uidsFromPlist applies it to a file and gives
 * nothing for a missing path or a directory.
 */
#include "cli/plist.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>

#include "support/test_support.h"

namespace tun {
namespace {

// Fixed text before the uid arguments; buildPlist places one --uid and value pair per id between
// kHead and kTail.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>com.taverin.cloud.tunhelper</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n"
    "\t\t<string>/Library/PrivilegedHelperTools/com.taverin.cloud.tunhelper</string>\n"
    "\t\t<string>serve</string>\n";
const std::string kTail =
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n"
    "\t<key>KeepAlive</key>\n"
    "\t<true/>\n"
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "\t<key>AssociatedBundleIdentifiers</key>\n"
    "\t<array>\n"
    "\t\t<string>com.taverin.cloud</string>\n"
    "\t</array>\n"
    "\t<key>StandardErrorPath</key>\n"
    "\t<string>/var/log/com.taverin.cloud.tunhelper.log</string>\n"
    "</dict>\n"
    "</plist>\n";

// Splits on newlines, and a final newline adds no empty line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(BuildPlist, OneIdByteForByte) {
  std::string p = buildPlist({501});
  EXPECT_EQ(p, kHead + "\t\t<string>--uid</string>\n\t\t<string>501</string>\n" + kTail);
  auto ls = lines(p);
  // 25 fixed lines plus two per uid.
  ASSERT_EQ(ls.size(), 27u);
  // The exact length of the DOCTYPE line catches stray spaces or a changed identifier.
  EXPECT_EQ(ls[1].size(), 102u);
  EXPECT_EQ(ls.back(), "</plist>");
  EXPECT_EQ(p.back(), '\n');
  EXPECT_EQ(p.find('\r'), std::string::npos);
  // Indentation uses tabs only, so no double space may appear anywhere.
  EXPECT_EQ(p.find("  "), std::string::npos);
}

TEST(BuildPlist, SeveralIdsInOrder) {
  // Ids keep the given order, including 0 and the largest 32-bit value, with no sorting.
  std::string p = buildPlist({502, 0, 4294967295u, 501});
  std::string ids;
  for (auto id : {"502", "0", "4294967295", "501"}) {
    ids += std::string("\t\t<string>--uid</string>\n\t\t<string>") + id + "</string>\n";
  }
  EXPECT_EQ(p, kHead + ids + kTail);
  EXPECT_EQ(lines(p).size(), 25u + 2 * 4);
  EXPECT_EQ(lines(buildPlist({})).size(), 25u);
  // What install writes, it reads back.
  EXPECT_EQ(scanPlistUIDs(p), (std::vector<uint32_t>{502, 0, 4294967295u, 501}));
}

TEST(MergeUIDs, CommandLineFirstThenInstalledWithoutRepeats) {
  using V = std::vector<uint32_t>;
  struct Case {
    // Command-line ids come first in their own order, followed by installed ids not yet present;
    // repeats within either list are dropped as well.
    V cli, installed, want;
  } cases[] = {
      {{501}, {502, 501}, {501, 502}},
      {{501, 501}, {}, {501}},
      {{7, 3}, {3, 9, 9, 7, 1}, {7, 3, 9, 1}},
      {{5}, {}, {5}},
  };
  for (auto& c : cases) EXPECT_EQ(mergeUIDs(c.cli, c.installed), c.want);
}

TEST(ScanPlistUIDs, Cases) {
  using V = std::vector<uint32_t>;
  // u is the exact flag element, and the cases vary what follows it.
  const std::string u = "<string>--uid</string>";
  // A value is one or more digits up to 4294967295, leading zeros allowed, with only white space
  // between the two elements. A broken candidate does not hide a match that starts inside it, and
  // matching is case-sensitive.
  struct Case {
    std::string text;
    V want;
  } cases[] = {
      {"", {}},
      {u + "<string>501</string>", {501}},
      {u + "\n\t\t \r\n\v\f<string>501</string>", {501}},           // split over lines
      {u + "<string>4294967295</string>" + u + "<string>4294967296</string>", {4294967295u}},
      {u + "<string>99999999999999999999999</string>" + u + "<string>5</string>", {5}},
      {u + "<string>0000000000000000000501</string>", {501}},
      {u + "<string></string>" + u + "<string>-1</string>" + u + "<string>+2</string>", {}},
      {u + "<string>1 </string>" + u + "<string> 2</string>", {}},
      {u + " x <string>3</string>", {}},
      {u + "<string>3</string " + u + "<string>4</string>", {4}},
      // A failed candidate leaves room for a match that starts inside it.
      {"<string>--uid<string>--uid</string><string>6</string>", {6}},
      {u + u + "<string>7</string>", {7}},
      {u + "<string>8<string>--uid</string><string>9</string>", {9}},
      {u + "<string" + u + "<string>10</string>", {10}},
      {u + "<string>11</string>" + u + "<string>11</string>", {11, 11}},
      {"<string>--UID</string><string>12</string>", {}},
      {"<key>uid</key><string>13</string>", {}},
  };
  for (auto& c : cases) EXPECT_EQ(scanPlistUIDs(c.text), c.want) << c.text;
}

// The hand-written scanner against std::regex on the pattern itself, on texts
// made of the pieces that matter, fed whole and in random pieces.
TEST(ScanPlistUIDs, AgreesWithTheRegexAndIgnoresChunking) {
  // The pattern's first capture group holds the digits.
  const std::regex re(plistUIDPattern);
  // Partial tags and overlapping fragments make random texts rich in near-misses and in matches
  // that begin inside failed ones.
  const char* pieces[] = {"<string>", "--uid", "</string>", "<", "s", "/", " ", "\n", "\v", "1", "42", "0",
                          "99999999999", "x", "<string>--uid</string>", "</", "string>", "\t",
                          "<string>--uid", "--uid</string>", "<string>5</string>", "<string>--uid<", "<string>5"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    std::vector<uint32_t> want;
    // Digits are converted by hand and any value above UINT32_MAX is dropped, matching the
    // scanner's overflow rule.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      std::string digits = (*it)[1].str();
      uint64_t v = 0;
      bool ok = true;
      for (char c : digits) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Stopping at the first overflow keeps v from wrapping, even on long digit runs.
        if (v > UINT32_MAX) ok = false;
        if (!ok) break;
      }
      if (ok) want.push_back(static_cast<uint32_t>(v));
    }
    ASSERT_EQ(scanPlistUIDs(text), want) << text;
    PlistUIDScanner chunked;
    for (size_t at = 0; at < text.size();) {
      // Chunks of 1 to 5 bytes split tags at arbitrary points across feed calls.
      size_t len = 1 + rng() % 5;
      chunked.feed(std::string_view(text).substr(at, len));
      at += len;
    }
    ASSERT_EQ(chunked.ids(), want) << text;
  }
}

TEST(UidsFromPlist, Files) {
  test::TempDir dir;
  EXPECT_TRUE(uidsFromPlist(dir / "missing").empty());
  // A directory yields nothing rather than an error.
  EXPECT_TRUE(uidsFromPlist(dir.path()).empty());  // a directory
  // The NUL between the two elements is not white space, so no uid is found.
  test::writeFile(dir / "binary", std::string("\0\xff\xfe<string>--uid</string>\0<string>5</string>", 44));
  EXPECT_TRUE(uidsFromPlist(dir / "binary").empty());
  // Invalid bytes outside the matched text do not stop the scan.
  test::writeFile(dir / "junk", std::string("\0\xff", 2) + "<string>--uid</string>\n<string>5</string>\x80");
  EXPECT_EQ(uidsFromPlist(dir / "junk"), std::vector<uint32_t>{5});

  // Larger than any read buffer, with a match across a buffer boundary and
  // one at the very end.
  std::string big(65536 - 10, ' ');
  big += "<string>--uid</string>      <string>77</string>";
  // 3 MiB of filler separates the two matches.
  big += std::string(3 << 20, 'x');
  big += "<string>--uid</string><string>78</string>";
  test::writeFile(dir / "big", big);
  EXPECT_EQ(uidsFromPlist(dir / "big"), (std::vector<uint32_t>{77, 78}));

  // A file written by buildPlist reads back in the same order.
  test::writeFile(dir / "installed", buildPlist({502, 501}));
  EXPECT_EQ(uidsFromPlist(dir / "installed"), (std::vector<uint32_t>{502, 501}));
}

}  // namespace
}  // namespace tun
