/*
 * Pins down the base helpers with tables that pair each input with its exact expected output. The
 * tables cover lexical path cleaning, quoting, strict integer parsing, UTF-8 decoding, SHA-256,
 * error prefixes and the logger's single-line format.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/path.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/test_support.h"

namespace tun {
namespace {

TEST(Path, CleanTable) {
  // Cleaning is purely lexical. '..' above the root is dropped for absolute paths but kept for
  // relative ones, so '/..' gives '/' while 'a/../../b' gives '../b'.
  struct Case { const char* in; const char* want; } cases[] = {
      {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"}, {"/..", "/"}, {"a/../../b", "../b"}, {"../../x", "../../x"},
      {"a/..", "."}, {"./a", "a"}, {"a//b/c.yaml", "a/b/c.yaml"},
      {"/Applications/X.app/Contents/Resources/bin/../bin/TaVerin-Core",
       "/Applications/X.app/Contents/Resources/bin/TaVerin-Core"},
  };
  // Streaming the input after the check makes a failure name the case that broke.
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(baseName("/a/b/"), "b");
  // The root is its own base name.
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(joinPath("/a/", "b/c"), "/a/b/c");
}

TEST(Text, QuoteLikeGo) {
  struct Case { std::string in; std::string want; } cases[] = {
      {"", "\"\""},
      {"plain /x y", "\"plain /x y\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9 \xe6\xad\xa3", "\"caf\xc3\xa9 \xe6\xad\xa3\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xc2\x85", "\"\\u0085\""},
  };
  // Printable ASCII and well-formed multibyte UTF-8 pass through unchanged. Quotes, backslashes,
  // control bytes, invalid bytes and some code points come out as escapes.
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, ParseUint32) {
  EXPECT_EQ(parseUint32("4294967295"), 4294967295u);
  // A leading zero is read as decimal, not octal.
  EXPECT_EQ(parseUint32("0501"), 501u);
  // Rejected inputs include one past 2^32-1, either sign, empty text, a leading space, separators,
  // hex, fractions and values far beyond 64 bits.
  for (const char* bad : {"4294967296", "-1", "+5", "", " 5", "5_0", "0x10", "1.5", "99999999999999999999"})
    EXPECT_FALSE(parseUint32(bad).has_value()) << bad;
}

TEST(Text, ParseInt64) {
  // Both int64 extremes parse, while one past the maximum, trailing letters and a lone minus sign
  // fail.
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_FALSE(parseInt64("9223372036854775808").has_value());
  EXPECT_FALSE(parseInt64("12a").has_value());
  EXPECT_FALSE(parseInt64("-").has_value());
}

TEST(Text, Utf8DecodeRejectsSurrogatesAndOverlongs) {
  size_t len;
  // An invalid sequence decodes to U+FFFD and consumes a single byte, so the caller resumes at the
  // next byte.
  EXPECT_EQ(decodeUtf8("\xed\xa0\x80", 0, &len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(decodeUtf8("\xc0\xaf", 0, &len), 0xFFFDu);
  EXPECT_EQ(decodeUtf8("\xe6\xad", 0, &len), 0xFFFDu);  // truncated
  EXPECT_EQ(decodeUtf8("\xf0\x9f\x98\x80", 0, &len), 0x1F600u);
  EXPECT_EQ(len, 4u);
}

TEST(Sha256, KnownVector) {
  EXPECT_EQ(hexDigest(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a", 1);
  // Updating in pieces must give the same digest as hashing the whole input at once.
  h.update("bc", 2);
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Error, PrefixKeepsErrno) {
  // withPrefix prepends text and keeps the errno, and the system message appears in lower case.
  Error e = withPrefix("home: ", pathError("open", "/x", ENOENT));
  EXPECT_EQ(e.text, "home: open /x: no such file or directory");
  EXPECT_EQ(e.sys, ENOENT);
}

TEST(Log, OneLinePerMessageWithPrefixAndEscapes) {
  test::LogCapture cap;
  // The message holds a newline and a carriage return, which must be escaped so the file still
  // contains exactly one line.
  log::line("rejected exe=/tmp/a\nfake 2026/01/01 line\r");
  std::string t = cap.text();
  ASSERT_EQ(std::count(t.begin(), t.end(), '\n'), 1);
  // "YYYY/MM/DD HH:MM:SS "
  ASSERT_GE(t.size(), 20u);
  // Offsets 4, 7, 10, 13 and 19 are the separators of the 20-character timestamp prefix that
  // lines() strips.
  EXPECT_EQ(t[4], '/');
  EXPECT_EQ(t[7], '/');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t[19], ' ');
  EXPECT_EQ(cap.lines().at(0), "rejected exe=/tmp/a\\nfake 2026/01/01 line\\r");
}

}  // namespace
}  // namespace tun
