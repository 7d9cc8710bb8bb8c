// The codesign stand-in that the signed-mode tests rely on: it must accept
// exactly what was signed and notice every change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_support.h"

namespace tun::test {
namespace {

// This requirement combines the Apple anchor with the team OU and is used by most verifications.
const char* kReq = "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"";

std::string tool() { return binDir() + "/codesign"; }

// Runs the codesign tool under binDir with args and returns its exit code and captured output.
CommandResult cs(std::vector<std::string> args) {
  args.insert(args.begin(), tool());
  return runCommand(args);
}

// Signing uses -s team, -i identifier and an optional --adhoc-anchor. ASSERT_EQ ends the calling
// test with the tool's stderr if signing fails.
void sign(const std::string& path, const std::string& team, const std::string& id, bool adhoc = false) {
  std::vector<std::string> a = {"-s", team, "-i", id};
  if (adhoc) a.push_back("--adhoc-anchor");
  a.push_back(path);
  auto r = cs(a);
  ASSERT_EQ(r.exitCode(), 0) << r.err;
}

class StandinCodesign : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir / "TaVerin-Core";
  void SetUp() override {
    // The file starts as a copy of /bin/true with mode 0755, so the signed file is a real program
    // that can run.
    writeFile(file, readFile("/bin/true"), 0755);
  }
};

TEST_F(StandinCodesign, SignedFileRunsVerifiesAndShowsTeam) {
  sign(file, "ABCDE12345", "com.taverin.core");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Signing must leave the permission bits at exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(runCommand({file}).exitCode(), 0) << "a signed program must still run";

  auto d = cs({"-dv", "--verbose=2", file});
  EXPECT_EQ(d.exitCode(), 0);
  // The display output goes entirely to stderr, and stdout stays empty.
  EXPECT_EQ(d.out, "");
  EXPECT_NE(d.err.find("Executable=" + file + "\n"), std::string::npos) << d.err;
  EXPECT_NE(d.err.find("\nIdentifier=com.taverin.core\n"), std::string::npos) << d.err;
  EXPECT_NE(d.err.find("\nTeamIdentifier=ABCDE12345\n"), std::string::npos) << d.err;

  std::string req = std::string(kReq) + " and identifier \"com.taverin.core\"";
  EXPECT_EQ(cs({"--verify", "-R=" + req, file}).exitCode(), 0);
  EXPECT_EQ(cs({"--verify", "--strict", "-R=" + std::string(kReq), file}).exitCode(), 0);

  // A copy carries the signature; signing again replaces it rather than stacking.
  std::string copy = dir / "copy";
  // The copy is written with mode 0700 and still verifies, so the signature lives in the file's
  // bytes, not its metadata.
  writeFile(copy, readFile(file), 0700);
  EXPECT_EQ(cs({"--verify", "--strict", "-R=" + std::string(kReq), copy}).exitCode(), 0);
  size_t once = readFile(file).size();
  sign(file, "ZZZZZ99999", "other");
  // The team IDs have equal length, and "com.taverin.core" has 16 characters against 5 for
  // "other", so the file shrinks by 11 bytes.
  EXPECT_EQ(readFile(file).size(), once - 11);  // same content, a shorter identifier
  EXPECT_EQ(cs({"--verify", "-R=certificate leaf[subject.OU] = \"ZZZZZ99999\"", file}).exitCode(), 0);
}

TEST_F(StandinCodesign, UnsignedFile) {
  auto d = cs({"-dv", "--verbose=2", file});
  EXPECT_EQ(d.exitCode(), 1);
  // An unsigned file gives exit 1 and this exact message.
  EXPECT_EQ(d.err, file + ": code object is not signed at all\n");
  EXPECT_EQ(cs({"--verify", file}).exitCode(), 1);
  // A missing file also gives exit 1.
  EXPECT_EQ(cs({"--verify", "-R=" + std::string(kReq), dir / "missing"}).exitCode(), 1);
}

TEST_F(StandinCodesign, AnyChangeToContentOrTrailerIsDetected) {
  sign(file, "ABCDE12345", "com.taverin.core");
  const std::string good = readFile(file);
  struct Case {
    const char* what;
    std::string data;
  };
  std::string flipped = good;
  // This flips the low bit of byte 100, inside the program content.
  flipped[100] ^= 1;
  std::string team = good;
  // The trailer's team is changed to another ID of the same 15-character length.
  team.replace(team.find("team=ABCDE12345"), 15, "team=ABCDE12346");
  std::string anchor = good;
  anchor.replace(anchor.find("anchor=apple"), 12, "anchor=adhoc");
  std::string sum = good;
  // This flips a bit in the first character after "sha256=".
  sum[sum.find("sha256=") + 7] ^= 1;
  Case cases[] = {
      {"content byte", flipped},
      {"team in trailer", team},
      {"anchor in trailer", anchor},
      {"digest", sum},
      {"appended byte", good + "x"},
      {"truncated", good.substr(0, good.size() - 1)},
      {"content removed", good.substr(good.find("\n#tun-standin-signature v1\n"))},
  };
  // Every variant must fail with exit 1, not the exit 3 used for an unmet requirement.
  for (auto& c : cases) {
    writeFile(file, c.data, 0755);
    auto r = cs({"--verify", "-R=" + std::string(kReq), file});
    EXPECT_EQ(r.exitCode(), 1) << c.what << ": " << r.err;
  }
  // Restoring the exact signed bytes verifies again, which shows the failures came from the
  // changes.
  writeFile(file, good, 0755);
  EXPECT_EQ(cs({"--verify", "-R=" + std::string(kReq), file}).exitCode(), 0);
}

// Exit 0 means satisfied and 3 means unmet. Requirement texts the tool rejects give 1: "or", other
// anchors, other certificate fields, an unterminated string or an empty text. A team or identifier
// that is only a prefix counts as unmet.
TEST_F(StandinCodesign, Requirements) {
  std::string adhoc = dir / "adhoc";
  writeFile(adhoc, "payload", 0644);
  sign(file, "ABCDE12345", "com.taverin.cloud");
  // The ad hoc signed file fails only the Apple anchor clause, while the OU and identifier clauses
  // still match.
  sign(adhoc, "ABCDE12345", "com.taverin.cloud", true);
  struct Case {
    std::string req;
    int normal, adhocAnchor;
  } cases[] = {
      {kReq, 0, 3},
      {std::string(kReq) + " and identifier \"com.taverin.cloud\"", 0, 3},
      {std::string(kReq) + " and identifier \"com.taverin.clou\"", 3, 3},
      {"certificate leaf[subject.OU] = \"ABCDE12345\"", 0, 0},
      {"certificate leaf[subject.OU] = \"ABCDE1234\"", 3, 3},
      {"identifier com.taverin.cloud", 0, 0},
      {"anchor apple generic", 0, 3},
      {"anchor apple generic or identifier x", 1, 1},
      {"anchor google", 1, 1},
      {"certificate leaf[subject.CN] = \"ABCDE12345\"", 1, 1},
      {"identifier \"unterminated", 1, 1},
      {"", 1, 1},
  };
  for (auto& c : cases) {
    EXPECT_EQ(cs({"--verify", "-R=" + c.req, file}).exitCode(), c.normal) << c.req;
    EXPECT_EQ(cs({"--verify", "-R=" + c.req, adhoc}).exitCode(), c.adhocAnchor) << c.req;
  }
  auto r = cs({"--verify", "-R=identifier other", file});
  // An unmet requirement prints two lines: valid on disk, then the requirement failure.
  EXPECT_EQ(r.err, file + ": valid on disk\n" + file + ": does not satisfy its designated Requirement\n");
}

class StandinCodesignBundle : public ::testing::Test {
 protected:
  TempDir dir;
  std::string app = dir / "TaVerin.app";
  std::string req = std::string(kReq) + " and identifier \"com.taverin.cloud\"";
  void SetUp() override {
    // The empty suffix creates the app directory itself first; the order matters because mkdir is
    // not recursive.
    for (auto d : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources", "/Contents/Resources/bin"}) {
      ASSERT_EQ(mkdir((app + d).c_str(), 0755), 0);
    }
    writeFile(app + "/Contents/MacOS/TaVerin", "client", 0755);
    writeFile(app + "/Contents/Resources/bin/TaVerin-Core", "core", 0755);
    writeFile(app + "/Contents/Info.plist", "<plist/>");
    // The whole bundle directory is signed, which writes a seal under Contents.
    sign(app, "ABCDE12345", "com.taverin.cloud");
  }
  int verify(bool strict) {
    std::vector<std::string> a = {"--verify"};
    if (strict) a.push_back("--strict");
    a.push_back("-R=" + req);
    a.push_back(app);
    return cs(a).exitCode();
  }
};

TEST_F(StandinCodesignBundle, SignedBundleVerifiesAndDisplays) {
  EXPECT_EQ(verify(false), 0);
  EXPECT_EQ(verify(true), 0);
  auto d = cs({"-dv", "--verbose=2", app});
  EXPECT_EQ(d.exitCode(), 0);
  EXPECT_NE(d.err.find("Executable=" + app + "/Contents/MacOS/TaVerin\n"), std::string::npos) << d.err;
  EXPECT_NE(d.err.find("\nTeamIdentifier=ABCDE12345\n"), std::string::npos) << d.err;
  // A different identifier gives exit 3 for the bundle too.
  EXPECT_EQ(cs({"--verify", "-R=identifier \"com.taverin.other\"", app}).exitCode(), 3);
  // Copying the whole bundle keeps the seal.
  EXPECT_EQ(runCommand({"/bin/cp", "-a", app, dir / "Copy.app"}).exitCode(), 0);
  // cp -a copies the seal along with the contents, so the copy still verifies strictly.
  EXPECT_EQ(cs({"--verify", "--strict", "-R=" + req, dir / "Copy.app"}).exitCode(), 0);
}

TEST_F(StandinCodesignBundle, ChangesUnderContents) {
  std::string c = app + "/Contents";
  struct Case {
    const char* what;
    std::function<void()> change;
    // plain and strict are the expected exit codes without and with --strict. Added files or
    // symlinks pass a plain check and fail only the strict one.
    int plain, strict;
  } cases[] = {
      {"modified file", [&] { writeFile(c + "/Resources/bin/TaVerin-Core", "evil", 0755); }, 1, 1},
      {"removed file", [&] { unlink((c + "/Info.plist").c_str()); }, 1, 1},
      {"file replaced by symlink to same content",
       [&] {
         writeFile(dir / "outside", "core", 0755);
         unlink((c + "/Resources/bin/TaVerin-Core").c_str());
         // A symlink to a file outside the bundle with identical content still breaks the seal.
         ASSERT_EQ(symlink((dir / "outside").c_str(), (c + "/Resources/bin/TaVerin-Core").c_str()), 0);
       },
       1, 1},
      {"added file", [&] { writeFile(c + "/Resources/extra", "x"); }, 0, 1},
      {"added symlink", [&] { ASSERT_EQ(symlink("/etc/passwd", (c + "/Resources/link").c_str()), 0); }, 0, 1},
      {"seal edited", [&] {
         std::string s = readFile(c + "/_CodeSignature/standin-seal");
         s.replace(s.find("team=ABCDE12345"), 15, "team=ABCDE12346");
         writeFile(c + "/_CodeSignature/standin-seal", s);
       }, 1, 1},
      {"seal removed", [&] { unlink((c + "/_CodeSignature/standin-seal").c_str()); }, 1, 1},
  };
  for (auto& k : cases) {
    // Each case rebuilds and re-signs the bundle and checks it verifies strictly before the
    // change, so cases do not affect one another.
    removeAll(app);
    SetUp();
    ASSERT_EQ(verify(true), 0);
    k.change();
    EXPECT_EQ(verify(false), k.plain) << k.what;
    EXPECT_EQ(verify(true), k.strict) << k.what;
  }
  removeAll(app);
  SetUp();
  // A plain verify after changing a sealed file names the modified path in its message.
  writeFile(c + "/Info.plist", "changed");
  auto r = cs({"--verify", "-R=" + req, app});
  EXPECT_EQ(r.err, app + ": a sealed resource is missing or invalid\nfile modified: " + c + "/Info.plist\n");
}

TEST_F(StandinCodesign, LogsEachInvocation) {
  std::string log = dir / "log";
  // With this variable set, each call appends one tab-separated line holding the program name and
  // its arguments. The variable is unset afterwards so later runs do not log.
  setenv("TUN_STANDIN_LOG", log.c_str(), 1);
  (void)cs({"-dv", "--verbose=2", file});
  (void)cs({"--verify", "-R=" + std::string(kReq), file});
  unsetenv("TUN_STANDIN_LOG");
  EXPECT_EQ(readFile(log), "codesign\t-dv\t--verbose=2\t" + file + "\ncodesign\t--verify\t-R=" + kReq + "\t" +
                               file + "\n");
}

}  // namespace
}  // namespace tun::test
