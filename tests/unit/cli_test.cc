/*
 * Checks that parseUIDs collects, in order and with repeats kept, only the values that directly
 * follow a separate --uid token. The token after --uid is always taken as its value, even another
 * --uid, and bad values, a trailing --uid, the --uid=value form and positional numbers add
 * nothing.
 */
#include <gtest/gtest.h>

#include "cli/cli.h"

namespace tun::cli {
namespace {

TEST(ParseUIDs, Table) {
  using V = std::vector<uint32_t>;
  struct Case { std::vector<std::string> args; V want; } cases[] = {
      {{}, {}},
      {{"501"}, {}},
      {{"--uid", "501", "--uid", "501"}, {501, 501}},
      {{"--uid", "abc", "--uid", "502"}, {502}},
      {{"--uid", "--uid", "7"}, {}},
      {{"--uid", "4294967295"}, {4294967295u}},
      {{"--uid", "4294967296", "--uid", "-1", "--uid", "+5", "--uid", ""}, {}},
      {{"--uid", "0501"}, {501}},
      {{"501", "--uid"}, {}},
      {{"--uid=501"}, {}},
      {{"x", "--uid", "3", "y", "--uid", "4"}, {3, 4}},
  };
  for (auto& c : cases) EXPECT_EQ(parseUIDs(c.args), c.want);
}

}  // namespace
}  // namespace tun::cli
