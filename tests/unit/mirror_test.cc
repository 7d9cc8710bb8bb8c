/*
 * Tests the mirror directory rules: which names are allowed, how a provider path yields its
 * top-level directory, case folding, and which extra directories a YAML configuration asks for.
 * ProviderDirs reads rule-providers before proxy-providers, sorts providers by name, and takes
 * each path's first directory. It drops defaults, reserved names and case-insensitive repeats, and
 * keeps at most 32. Dirs puts the three defaults in front of that list. Any decoding failure
 * yields no extra directories at all, and hostile YAML must be refused or stay cheap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mirror/names.h"
#include "mirror/providers.h"

namespace tun::mirror {
namespace {

using Names = std::vector<std::string>;

TEST(MirrorNames, ValidName) {
  // A valid name is at most 128 bytes and is not '.' or '..'. It has no separators, no
  // Windows-reserved characters, no ASCII controls and no trailing dot or space, and it does not
  // fold to a reserved name such as cache.db or config.yaml. Other Unicode, including C1 controls
  // and invalid bytes, is allowed.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"providers", true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"cache.db", false},
      {"CACHE.DB", false},
      {"Config.Yaml", false},
      {".MIRRORED", false},
      {"controller.soc\xe2\x84\xaa", false},  // KELVIN SIGN lower-cases to "k"
      {"a/b", false},
      {"a\\b", false},
      {"c:", false},
      {"a*", false},
      {"a?", false},
      {"a\"", false},
      {"a<", false},
      {"a>", false},
      {"a|", false},
      {"dir.", false},
      {"dir ", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"\xd0\x9f\xd1\x80\xd0\xbe\xd0\xba\xd1\x81\xd0\xb8", true},  // Cyrillic
      {"a\xc2\x85", true},                                         // C1 control passes
      {"a\xff", true},                                             // invalid byte counts as U+FFFD
      {" lead", true},
  };
  // Each failure prints the offending name.
  for (auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

TEST(MirrorNames, Dir) {
  // Dir trims ASCII and Unicode white space, treats backslash as a separator, and resolves '.' and
  // '..' lexically. It returns the first component only when more follows and the component passes
  // ValidName. Absolute, drive-letter, escaping, NUL-containing and single-component paths give an
  // empty string.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"./providers/a.yaml", "providers"},
      {"providers\\a.yaml", "providers"},
      {"  providers/a.yaml \t\n", "providers"},
      {"\xe3\x80\x80providers/a.yaml\xc2\xa0", "providers"},  // Unicode white space
      {"a//b/c.yaml", "a"},
      {"a/../b/c.yaml", "b"},
      {"~/p/a.yaml", "~"},
      {"a.yaml", ""},
      {"./a.yaml", ""},
      {"providers/", ""},
      {"/Users/x/p/a.yaml", ""},
      {"C:\\p\\a.yaml", ""},
      {"../p/a.yaml", ""},
      {"a/../../p/a.yaml", ""},
      {"a/..", ""},
      {"", ""},
      {"   ", ""},
      {std::string("a\0b/c", 5), ""},
      {"Rules/x.yaml", "Rules"},  // valid; the default check belongs to discovery
      {"cache.db/x", ""},
      {"dir./x", ""},
      {std::string(128, 'd') + "/x", std::string(128, 'd')},
      {std::string(129, 'd') + "/x", ""},
  };
  for (auto& c : cases) EXPECT_EQ(Dir(c.path), c.want) << c.path;
}

TEST(MirrorNames, LowerName) {
  // lowerName applies simple one-to-one case mapping per code point, and an invalid byte becomes
  // the replacement character.
  EXPECT_EQ(lowerName("ProV"), "prov");
  EXPECT_EQ(lowerName("\xc3\x84\xce\xa3"), "\xc3\xa4\xcf\x83");  // Ä Σ -> ä σ
  // Simple mapping turns this capital into a plain 'i' rather than a two-code-point result.
  EXPECT_EQ(lowerName("\xc4\xb0"), "i");                          // İ, simple mapping
  EXPECT_EQ(lowerName("a\xff"), "a\xef\xbf\xbd");
}

// Builds one block-style section where each provider gets type file and the given path unquoted,
// so a case can supply its own quotes.
std::string providers(const std::string& section, const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s = section + ":\n";
  for (auto& [name, path] : items) s += "  " + name + ":\n    type: file\n    path: " + path + "\n";
  return s;
}

TEST(MirrorProviders, DefaultsAlwaysFirst) {
  // The three defaults lead the list in this order whatever the document holds, and provider
  // directories follow them.
  EXPECT_EQ(Dirs("mixed-port: 7890\nrules: [a, b]\n"), (Names{"cr_providers", "rules", "proxies"}));
  EXPECT_EQ(Dirs(""), (Names{"cr_providers", "rules", "proxies"}));
  // A flow-style section is read the same way as a block one.
  EXPECT_EQ(Dirs("rule-providers: {a: {path: x/a.yaml}}"), (Names{"cr_providers", "rules", "proxies", "x"}));
}

// Each configuration with the extra directories it must yield.
TEST(MirrorProviders, Table) {
  // Within a section providers sort by name as bytes, so '10' precedes '9' and 'B' precedes 'b',
  // and rule-providers come first whatever the document order. A directory that folds to a
  // default, a reserved name or an earlier pick adds nothing, and the earlier pick keeps its own
  // case.
  struct Case {
    // Label printed with the YAML when a case fails.
    const char* what;
    std::string yaml;
    Names want;
  } cases[] = {
      {"rules before proxies, names sorted",
       providers("proxy-providers", {{"a", "pp/a.yaml"}}) + providers("rule-providers", {{"z", "rz/x"}, {"b", "rb/x"}}),
       {"rb", "rz", "pp"}},
      {"sort is by bytes", providers("rule-providers", {{"b", "lower/x"}, {"B", "upper/x"}, {"10", "ten/x"}, {"9", "nine/x"}}),
       {"ten", "nine", "upper", "lower"}},
      {"defaults and reserved names add nothing",
       providers("rule-providers", {{"a", "Rules/x"}, {"b", "RULES/x"}, {"c", "Cr_Providers/x"}, {"d", "cache.db/x"},
                                    {"e", "CONFIG.YAML/x"}, {"f", "ok/x"}}),
       {"ok"}},
      {"same directory ignoring case: first in order wins",
       providers("rule-providers", {{"b", "prov/x"}, {"a", "Prov/y"}}) + providers("proxy-providers", {{"a", "PROV/z"}}),
       {"Prov"}},
      {"refused paths add nothing",
       providers("rule-providers", {{"a", "/abs/x"}, {"b", "../up/x"}, {"c", "single.yaml"}, {"d", "'C:\\x\\y'"},
                                    {"e", "\"tab\\there/x\""}, {"f", "good/x"}}),
       {"good"}},
      {"quoted, escaped and block scalars",
       "rule-providers:\n  a: {path: \"q\\u002Fx/y\"}\n  b: {path: 'single/x'}\n  c:\n    path: |\n      block/x.yaml\n"
       "  d:\n    path: >-\n      folded/x.yaml\n",
       {"q", "single", "block", "folded"}},
      {"typed scalars are not strings",
       "rule-providers:\n  a: {path: !!int 3}\n  b: {path: !!null ~}\n  c: {path: !!str tagged/x}\n"
       "  d: {path: !local local/x}\n  e: {path: 42}\n  f: {path: true}\n  g: {path: ~}\n  h: {path: [l/x]}\n"
       "  i: {path: {m: x}}\n  j: {}\n  k: ~\n  l:\n  m: {path: !!bool true}\n  n: {path: !!float 3}\n"
       "  o: {path: !!int \"0x1F\"}\n  p: {path: !!null \"\"}\n  q: {path: !!float -1.5e3}\n",
       {"tagged", "local"}},
      {"provider names of any scalar type", "rule-providers:\n  true: {path: t/x}\n  0x10: {path: h/x}\n  ~: {path: n/x}\n",
       {"n", "h", "t"}},
      {"settings as an alias, path as an alias",
       "base: &base {type: http, path: shared/x.yaml}\np: &p alias/x.yaml\n"
       "rule-providers:\n  a: *base\n  b: {path: *p}\n",
       {"shared", "alias"}},
      {"merge key: explicit path wins wherever it is written",
       "x-base: &base {type: http, path: base/x, interval: 3600}\n"
       "rule-providers:\n  a: {path: own/x, <<: *base}\n  b: {<<: *base}\n  c:\n    <<: *base\n    path: ~\n",
       {"own", "base"}},
      {"merge list: earlier wins, later still checked",
       "m1: &m1 {path: first/x}\nm2: &m2 {path: second/x, other: 1}\nm3: &m3 {other: 2}\n"
       "rule-providers:\n  a: {<<: [*m3, *m1, *m2]}\n  b: {<<: [*m2, *m1]}\n",
       {"first", "second"}},
      {"nested merges", "m0: &m0 {path: deep/x}\nm1: &m1 {<<: *m0, k: v}\nrule-providers:\n  a: {<<: {<<: *m1}}\n", {"deep"}},
      {"section as an alias and anchored section",
       "rule-providers: &rp\n  a: {path: ra/x}\nproxy-providers: *rp\n", {"ra"}},
      {"merge into a section: explicit provider names win",
       "common: &common\n  a: {path: merged-a/x}\n  b: {path: merged-b/x}\n"
       "rule-providers:\n  <<: *common\n  a: {path: own-a/x}\n",
       {"own-a", "merged-b"}},
      {"merge at the top level",
       "base: &top\n  rule-providers: {a: {path: top-r/x}}\n  proxy-providers: {a: {path: top-p/x}}\n"
       "<<: *top\nproxy-providers: {b: {path: own-p/x}}\n",
       {"top-r", "own-p"}},
      {"anchored root", "&root\nrule-providers: {a: {path: rooted/x}}\n", {"rooted"}},
      {"aliased keys", "k: &k path\nn: &n name\nrule-providers:\n  *n : {*k : aliased/x}\n", {"aliased"}},
      {"only the first document counts",
       "rule-providers: {a: {path: one/x}}\n---\nrule-providers: {a: {path: two/x}}\n--- [\n", {"one"}},
      {"null sections count as empty", "rule-providers:\nproxy-providers: {a: {path: p/x}}\n", {"p"}},
      {"null document", "~\n", {}},
      {"unrelated anchors and lists are skipped",
       "proxies: &px\n  - {name: a, path: nope/x}\nproxy-groups: [{name: g, proxies: *px}]\n"
       "rule-providers: {a: {path: yes/x}}\n",
       {"yes"}},
  };
  // Beyond ordering, the cases show several more rules. Aliases, anchors and merge keys are
  // resolved wherever a section, provider or path is read, and explicit keys beat merged ones.
  // Only !!str and non-core tags keep a tagged scalar a string, and numbers, booleans, nulls and
  // collections are skipped as paths. Only the first YAML document is read, even when a later one
  // is malformed.
  for (auto& c : cases) EXPECT_EQ(ProviderDirs(c.yaml), c.want) << c.what << "\n" << c.yaml;
}

TEST(MirrorProviders, FirstThirtyTwoDistinct) {
  std::vector<std::pair<std::string, std::string>> items;
  // Names sort as p00..p39; a refused path and a repeat come first and do not count.
  items.push_back({"p00", "/abs/x"});
  // p01 takes d01 and p02's D01 folds to the same directory, so p02 is skipped and does not use up
  // a slot.
  items.push_back({"p01", "d01/x"});
  items.push_back({"p02", "D01/y"});
  for (int i = 3; i < 40; ++i) {
    char n[8], d[8];
    std::snprintf(n, sizeof n, "p%02d", i);
    std::snprintf(d, sizeof d, "d%02d", i);
    items.push_back({n, std::string(d) + "/x"});
  }
  // Written in reverse, so document order is not the result order.
  std::reverse(items.begin(), items.end());
  Names want = {"d01"};
  // i from 3 to 33 gives 31 names, which with d01 fills the 32-entry limit, so d34 to d39 are cut.
  for (int i = 3; i < 34; ++i) {
    char d[8];
    std::snprintf(d, sizeof d, "d%02d", i);
    want.push_back(d);
  }
  // The proxy provider sorts after every rule provider, so it falls past the limit.
  std::string yaml = providers("rule-providers", items) + providers("proxy-providers", {{"a", "late/x"}});
  EXPECT_EQ(ProviderDirs(yaml), want);
}

// Document order must not matter: random sections against the plain rule
// (sort by name, keep the first of each directory ignoring case, at most 32).
TEST(MirrorProviders, MatchesTheSortedRuleInAnyOrder) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::map<std::string, std::string> sections[2];
    // Between 5 and 64 directory numbers, so repeats and case variants are frequent.
    const int dirs = 5 + static_cast<int>(rng() % 60);
    for (auto& sec : sections) {
      const int n = static_cast<int>(rng() % 120);
      for (int i = 0; i < n; ++i) {
        std::string dir = "d" + std::to_string(rng() % dirs);
        // About a third of the paths get an upper-case D to exercise the case-insensitive repeat
        // check. About a tenth become the default 'rules', which must never be added.
        if (rng() % 3 == 0) dir[0] = 'D';
        if (rng() % 10 == 0) dir = "rules";
        // Names are std::map keys, so each section is already in byte order, and a repeated name
        // overwrites the earlier path instead of producing a duplicate key that would fail
        // decoding.
        sec["n" + std::to_string(rng() % 100000)] = dir;
      }
    }
    Names want;
    // Seeding the set with the defaults makes them count as already seen.
    std::set<std::string> seen = {"cr_providers", "rules", "proxies"};
    // Walking rule-providers and then proxy-providers in name order reproduces the rule under
    // test, and the first spelling of each folded directory wins.
    for (auto& sec : sections) {
      for (auto& [name, dir] : sec) {
        if (!seen.insert(lowerName(dir)).second) continue;
        if (want.size() < 32) want.push_back(dir);
      }
    }
    std::string yaml;
    for (int k = 0; k < 2; ++k) {
      std::vector<std::pair<std::string, std::string>> items(sections[k].begin(), sections[k].end());
      // Shuffling the written order checks that the result depends on names, not on where
      // providers appear in the document.
      std::shuffle(items.begin(), items.end(), rng);
      yaml += k == 0 ? "rule-providers:\n" : "proxy-providers:\n";
      // Each provider gets path <dir>/x.yaml, so Dir yields exactly dir.
      for (auto& [name, dir] : items) yaml += "  " + name + ": {path: " + dir + "/x.yaml}\n";
    }
    ASSERT_EQ(ProviderDirs(yaml), want) << "round " << round << "\n" << yaml;
  }
}

// Any of these fails the whole decoding: not even valid providers count.
TEST(MirrorProviders, FailuresYieldNothing) {
  const std::string good = "rule-providers:\n  ok: {path: good/x}\n";
  const char* bad[] = {
      "rule-providers: {a: {path: good/x}\n",                           // syntax error
      "rule-providers: {a: {path: good/x}}\nrule-providers: {}\n",       // duplicate section
      "x: 1\nx: 2\nrule-providers: {a: {path: good/x}}\n",               // duplicate top-level key
      "rule-providers: {a: {path: good/x}, a: {path: b/x}}\n",           // duplicate provider
      "rule-providers: {a: {path: good/x, path: b/x}}\n",                // duplicate setting
      "rule-providers: {a: {path: good/x}, b: plain}\n",                 // settings a string
      "rule-providers: {a: {path: good/x}, b: [x]}\n",                   // settings a list
      "rule-providers: {a: {path: good/x}}\nproxy-providers: [a]\n",     // section a list
      "rule-providers: {a: {path: good/x}}\nproxy-providers: text\n",    // section a string
      "rule-providers: {a: {path: good/x}}\nproxy-providers: ''\n",      // quoted empty is a string
      "rule-providers: {a: {path: good/x}, [k]: {}}\n",                  // complex provider name
      "rule-providers: {a: {path: good/x}, b: *nowhere}\n",              // unknown anchor
      "rule-providers: &s {a: {path: good/x}, b: *s}\n",                 // node containing itself
      "m: &m [1]\nrule-providers: {a: {path: good/x, <<: *m}}\n",        // merge of a list alias
      "rule-providers: {a: {path: good/x, <<: 5}}\n",                    // merge of a scalar
      "m: &m {path: x/y, path: z/y}\nrule-providers: {a: {path: good/x, <<: *m}}\n",  // merged duplicate
      "- rule-providers: {a: {path: good/x}}\n",                         // root a list
      "text\n",                                                          // root a string
      "rule-providers: {a: {path: good/x}}\n\xff: x\n",                  // not UTF-8
      // An explicit core tag on a text of another type, wherever it stands.
      "rule-providers: {a: {path: good/x}, b: {path: !!int \"int/x\"}}\n",
      "rule-providers: {a: {path: good/x}, b: {path: !!null x/y}}\n",
      "rule-providers: {a: {path: good/x}, b: {path: !!bool yes}}\n",
      "rule-providers: {a: {path: good/x}, b: {path: !!float abc}}\n",
      "rule-providers: {a: {path: good/x}, b: {path: !!int 3.5}}\n",
      "rule-providers: {a: {path: good/x, interval: !!int soon}}\n",
      "p: &p !!int int/x\nrule-providers: {a: {path: good/x}, b: {path: *p}}\n",
      "rule-providers: {a: {path: good/x}}\nother: {deep: [!!null x/y]}\n",
  };
  // Confirms the good provider alone decodes, so the empty results below come from the added
  // faults.
  ASSERT_EQ(ProviderDirs(good), Names{"good"});
  for (const char* y : bad) EXPECT_EQ(ProviderDirs(y), Names{}) << y;
  // Dirs still returns the three defaults when decoding fails.
  for (const char* y : bad) EXPECT_EQ(Dirs(y), (Names{"cr_providers", "rules", "proxies"})) << y;
}

TEST(MirrorProviders, HostileShapesAreRefusedOrNeverExpanded) {
  std::vector<std::string> inputs;
  // 100,000 nested flow sequences and mappings.
  inputs.push_back("rule-providers: {a: {path: good/x}}\nx: " + std::string(100000, '[') + std::string(100000, ']'));
  inputs.push_back("rule-providers: {a: {path: good/x}}\nx: " + std::string(100000, '{'));
  // Billion laughs: never expanded, so it costs nothing and fails nothing.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 holds 10 scalars and each level repeats the previous one ten times, so expanding *a11 would
  // give 10^12 scalars.
  for (int i = 1; i < 12; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  inputs.push_back(bomb + "rule-providers: {a: {path: *a11}}\n");
  // The same shape as merge chains in decoded positions.
  std::string merges = "m0: &m0 {path: chain/x}\n";
  // m39 reaches m0 through 39 levels of ten-fold merge lists, about 10^39 paths if every reference
  // were followed, yet it must still resolve to the single path chain/x.
  for (int i = 1; i < 40; ++i) {
    merges += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [";
    for (int k = 0; k < 10; ++k) merges += (k ? ", *m" : "*m") + std::to_string(i - 1);
    merges += "]}\n";
  }
  inputs.push_back(merges + "rule-providers: {a: {<<: *m39}}\ncommon: &c {<<: [*m39, *m39]}\n");
  EXPECT_EQ(ProviderDirs(inputs[0]), Names{});  // nesting beyond the bound
  EXPECT_EQ(ProviderDirs(inputs[1]), Names{});  // unclosed nesting
  EXPECT_EQ(ProviderDirs(inputs[2]), Names{});  // a list is not a string path
  EXPECT_EQ(ProviderDirs(inputs[3]), Names{"chain"});
}

TEST(MirrorProviders, DeepButReasonableNestingIsFine) {
  // Two hundred levels of nesting stay within the depth bound that the 100,000-level inputs
  // exceed.
  std::string y = "rule-providers: {a: {path: ok/x}}\nx: " + std::string(200, '[') + std::string(200, ']') + "\n";
  EXPECT_EQ(ProviderDirs(y), Names{"ok"});
}

}  // namespace
}  // namespace tun::mirror
