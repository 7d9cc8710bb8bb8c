/*
 * Tests the process identity helpers. It covers finding the app bundle that encloses an
 * executable, picking a team identifier out of codesign-style output, the exact code requirement
 * strings, and reading the executable path from a kern.procargs2 buffer.
 */
#include <gtest/gtest.h>

#include "platform/procargs.h"
#include "service/auth.h"

namespace tun {
namespace {

TEST(BundleOf, Table) {
  // The bundle is the outermost .app directory followed by Contents/MacOS and at least one more
  // component. A bare '.app' counts as a name.
  struct Case { const char* exe; const char* want; } cases[] = {
      {"/Applications/X.app/Contents/MacOS/X", "/Applications/X.app"},
      {"/A.app/Contents/Frameworks/B.app/Contents/MacOS/B", "/A.app/Contents/Frameworks/B.app"},
      {"/A.app/Contents/MacOS/x/B.app/Contents/MacOS/B", "/A.app"},
      {"/Applications/X.app/Contents/Resources/tool", ""},
      {"/Applications/X.app/Contents/MacOS", ""},
      {"", ""},
      {".app/Contents/MacOS/x", ".app"},
  };
  for (auto& c : cases) EXPECT_EQ(bundleOf(c.exe), c.want) << c.exe;
}

TEST(TeamIDPattern, Table) {
  // The result comes from the first line that starts with TeamIdentifier= and whose value is
  // exactly ten upper-case letters and digits, followed at most by trailing spaces or a CR.
  // Non-matching lines are skipped.
  struct Case { std::string out; std::string want; } cases[] = {
      {"Executable=/x\nIdentifier=a\nTeamIdentifier=ABCDE12345\nSealed Resources=none\n", "ABCDE12345"},
      {"TeamIdentifier=ABCDE12345   \n", "ABCDE12345"},
      {"TeamIdentifier=ABCDE12345\r\n", "ABCDE12345"},
      {"TeamIdentifier=ABCDE12345", "ABCDE12345"},
      {"TeamIdentifier=not set\n", ""},
      {"TeamIdentifier=ABCDE1234\n", ""},
      {"TeamIdentifier=ABCDE123456\n", ""},
      {"TeamIdentifier=abcde12345\n", ""},
      {" TeamIdentifier=ABCDE12345\n", ""},
      {"TeamIdentifier=ABCDE12345 x\n", ""},
      {"TeamIdentifier=bad\nTeamIdentifier=ZZZZZ99999\nTeamIdentifier=AAAAA11111\n", "ZZZZZ99999"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(matchTeamID(c.out), c.want) << c.out;
}

TEST(Requirements, ExactTexts) {
  EXPECT_EQ(clientRequirement("ABCDE12345"),
            "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier "
            "\"com.taverin.cloud\"");
  EXPECT_EQ(coreRequirement("ABCDE12345"),
            "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
}

TEST(ProcArgs, Table) {
  using namespace std::string_literals;
  // A buffer no longer than the 4-byte argument count is an error, while a single byte after the
  // count already gives an empty path.
  EXPECT_EQ(execPathFromProcArgs("\x01\0\0\0"s).error().text, "short kern.procargs2");
  EXPECT_EQ(execPathFromProcArgs(""s).error().text, "short kern.procargs2");
  EXPECT_EQ(*execPathFromProcArgs("\x01\0\0\0\0"s), "");
  EXPECT_EQ(*execPathFromProcArgs("\x02\0\0\0/Applications/X.app/Contents/MacOS/X\0\0\0X\0-a\0HOME=/\0"s),
            "/Applications/X.app/Contents/MacOS/X");
  // The path runs up to the first NUL or the end of the buffer, and it need not be absolute.
  EXPECT_EQ(*execPathFromProcArgs("\x00\0\0\0relative/path"s), "relative/path");
}

}  // namespace
}  // namespace tun
