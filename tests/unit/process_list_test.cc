#include <gtest/gtest.h>

#include "core/sweep.h"
#include "platform/process_list.h"

namespace tun {
namespace {

TEST(PsParse, Fixture) {
  const char* out =
      "    0     1     0 /sbin/launchd\n"
      "    0   100     1 /Library/PrivilegedHelperTools/com.taverin.cloud.tunhelper\n"
      "  501   200     1 /Applications/TaVerin Cloud.app/Contents/MacOS/TaVerinCloud Helper\n"
      "    0   abc     1 /bin/bad-pid\n"
      "    0   300   xyz /bin/bad-ppid\n"
      "    0   301\n"
      "\n"
      "0\t302\t1\tTaVerin-Core-compatible\n"
      "   -2   303     1 /usr/sbin/nobody-thing\n"
      "    0   304    -1 kernel_task\n";
  auto rows = parsePsOutput(out);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_TRUE(rows[0].root);
  EXPECT_EQ(rows[1].name, "com.taverin.cloud.tunhelper");
  EXPECT_EQ(rows[1].pid, 100);
  EXPECT_FALSE(rows[2].root);
  EXPECT_EQ(rows[2].name, "TaVerinCloud Helper");  // spaces in the path rebuilt
  EXPECT_EQ(rows[3].name, "TaVerin-Core-compatible");
  EXPECT_EQ(rows[3].pid, 302);
  EXPECT_FALSE(rows[4].root);
  EXPECT_EQ(rows[5].ppid, -1);
}

TEST(ProcParse, StatusAndStat) {
  uint32_t uid = 7;
  EXPECT_TRUE(parseProcStatusUid("Name:\tbash\nUmask:\t0022\nUid:\t1001\t0\t0\t0\nGid:\t0\n", &uid));
  EXPECT_EQ(uid, 1001u);
  EXPECT_FALSE(parseProcStatusUid("Name:\tx\n", &uid));
  int64_t ppid = 0;
  EXPECT_TRUE(parseProcStatPpid("123 (a) b) c) S 45 123 123 0 -1", &ppid));
  EXPECT_EQ(ppid, 45);
  EXPECT_TRUE(parseProcStatPpid("1 (init) S 0 1 1", &ppid));
  EXPECT_EQ(ppid, 0);
  EXPECT_FALSE(parseProcStatPpid("garbage", &ppid));
}

PsRow row(bool root, int64_t pid, int64_t ppid, std::string name) { return PsRow{root, pid, ppid, std::move(name)}; }

TEST(StrayPids, Rules) {
  const int64_t self = 50;
  std::vector<PsRow> rows = {
      row(true, 10, 1, "TaVerin-Core"),                      // parent is a dead helper: killed
      row(true, 11, 90, "TaVerin-Core-compatible"),          // parent is a live helper listed later: spared
      row(true, 12, self, "TaVerin-Core"),                   // started by this helper, not spared: killed
      row(true, 13, 1, "TaVerinCloud Helper"),               // client app: killed
      row(true, 14, 1, "TaVerin-Cor"),                       // 11 bytes: not matched
      row(false, 15, 1, "TaVerin-Core"),                     // not root
      row(true, 16, self, "TaVerin-CoreX"),                  // prefix match
      row(true, self, 1, "TaVerin-Core"),                    // own pid
      row(true, 90, 1, "com.taverin.cloud.tunhelper"),       // another live helper
      row(true, 91, 1, "com.taverin.cloud.tunhelper2"),      // not a helper (whole name differs)
      row(true, 17, 91, "TaVerin-Core"),                     // parent is not a helper: killed
      row(false, 92, 1, "com.taverin.cloud.tunhelper"),      // non-root helper does not protect
      row(true, 18, 92, "TaVerin-Core"),                     // killed
  };
  EXPECT_EQ(strayPids(rows, self, 0), (std::vector<int64_t>{10, 12, 13, 16, 17, 18}));
  EXPECT_EQ(strayPids(rows, self, 12), (std::vector<int64_t>{10, 13, 16, 17, 18}));
  // The helper's own row never counts as a live helper.
  std::vector<PsRow> own = {row(true, self, 1, "com.taverin.cloud.tunhelper"), row(true, 20, self, "TaVerin-Core")};
  EXPECT_EQ(strayPids(own, self, 0), (std::vector<int64_t>{20}));
  EXPECT_TRUE(strayPids({}, self, 0).empty());
}

}  // namespace
}  // namespace tun
