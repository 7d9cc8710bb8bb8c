// Decoding of the two provider sections with libyaml's event parser. The
// configuration can be 64 MiB, so no tree of the document is built: the root
// mapping and the two sections are walked as events, each provider is recorded
// and evaluated on its own and then dropped, and everything else is skipped.
// What aliases and merge keys may refer to later (anchored nodes, merge
// values) is recorded in a small node store, cut off at the depth a use could
// need; aliases are never copied, only followed while evaluating.
#include "mirror/providers.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "mirror/names.h"

namespace tun::mirror {
namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr std::string_view kSectionKeys[2] = {"rule-providers", "proxy-providers"};

enum Kind : uint8_t { kScalar, kMap, kSeq, kAlias };
enum ScalarType : uint8_t { kStr, kNull, kOther };
enum Flag : uint8_t {
  fText = 1,      // the scalar's text is kept
  fChildren = 2,  // the collection's children are recorded
  fMergeKey = 4,  // a "<<" merge key
  fOpen = 8,      // the collection has not ended yet
  fChecked = 16,  // keys checked: all scalars, no duplicates
  fMemo = 32,     // memo holds the mapping's effective "path" value
};

// One recorded node. Children of a collection form a list through next; a
// mapping's list alternates key and value. An alias keeps its target in child.
struct Node {
  uint32_t off = 0;
  uint32_t len = 0;
  uint32_t child = kNone;
  uint32_t next = kNone;
  uint32_t memo = kNone;
  uint8_t kind = kScalar;
  uint8_t stype = kStr;
  uint8_t flags = 0;
};

bool allDigits(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}
bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isOct(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isCoreFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  size_t i = 0;
  size_t intDigits = 0;
  while (i < s.size() && isDec(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDec(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDec(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

enum class Core : uint8_t { Null, Bool, Int, Float, Str };

// What a scalar's text resolves to under the YAML 1.2 core schema.
Core resolveCore(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Core::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Core::Bool;
  std::string_view d = s;
  if (d[0] == '+' || d[0] == '-') d.remove_prefix(1);
  if (allDigits(d, isDec)) return Core::Int;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && allDigits(s.substr(2), isOct)) return Core::Int;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && allDigits(s.substr(2), isHex)) return Core::Int;
  if (isCoreFloat(s)) return Core::Float;
  return Core::Str;
}

// Type of an untagged plain scalar.
ScalarType resolvePlain(std::string_view s) {
  switch (resolveCore(s)) {
    case Core::Null: return kNull;
    case Core::Str: return kStr;
    default: return kOther;
  }
}

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

ScalarType scalarType(const yaml_event_t& e, std::string_view value) {
  const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
  if (tag == nullptr) return e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? resolvePlain(value) : kStr;
  std::string_view t(tag);
  if (t == "!") return kStr;
  if (t.substr(0, kYamlTag.size()) != kYamlTag) return kStr;  // an application tag keeps the text
  t.remove_prefix(kYamlTag.size());
  if (t == "str") return kStr;
  if (t == "null") return kNull;
  return kOther;
}

// An explicit null, bool, int or float tag on a text of another type (!!int
// "int/x", !!bool yes): common decoders refuse the document, and so does this
// one, wherever the scalar stands. A float tag takes an integer too.
bool mistagged(const yaml_event_t& e, std::string_view value) {
  const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
  if (tag == nullptr) return false;
  std::string_view t(tag);
  if (t.substr(0, kYamlTag.size()) != kYamlTag) return false;
  t.remove_prefix(kYamlTag.size());
  const Core c = resolveCore(value);
  if (t == "null") return c != Core::Null;
  if (t == "bool") return c != Core::Bool;
  if (t == "int") return c != Core::Int;
  if (t == "float") return c != Core::Float && c != Core::Int;
  return false;
}

bool isMergeKey(const yaml_event_t& e, std::string_view value) {
  const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
  if (tag == nullptr) return e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && value == "<<";
  return std::string_view(tag) == "tag:yaml.org,2002:merge";
}

uint64_t keyHash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// The kMaxExtraDirs directories whose first provider (by name) comes first,
// kept while providers arrive in document order. A directory only ever loses
// its place to one with a smaller first name, so evicted ones cannot belong to
// the result unless a smaller name brings them back.
class TopDirs {
 public:
  struct Entry {
    std::string name, dir, lower;
  };
  void offer(std::string_view name, std::string dir, std::string lower) {
    for (Entry& e : v_) {
      if (e.lower == lower) {
        if (name < e.name) {
          e.name = name;
          e.dir = std::move(dir);
          if (v_.size() == kMaxExtraDirs) {
            maxName_ = std::max_element(v_.begin(), v_.end(), [](const Entry& a, const Entry& b) {
                         return a.name < b.name;
                       })->name;
          }
        }
        return;
      }
    }
    if (v_.size() < kMaxExtraDirs) {
      v_.push_back(Entry{std::string(name), std::move(dir), std::move(lower)});
    } else {
      auto last = std::max_element(v_.begin(), v_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
      if (name < last->name) *last = Entry{std::string(name), std::move(dir), std::move(lower)};
    }
    if (v_.size() == kMaxExtraDirs) {
      maxName_ = std::max_element(v_.begin(), v_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; })->name;
    }
  }
  // Whether a provider of this name could still take or improve a place; when
  // not, its path need not even be looked at (names in a section are unique).
  bool wants(std::string_view name) const { return v_.size() < kMaxExtraDirs || name < maxName_; }
  std::vector<Entry> sorted() {
    std::sort(v_.begin(), v_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return v_;
  }

 private:
  std::vector<Entry> v_;
  std::string maxName_;  // the largest name held, once all places are taken
};

// Names already set in a mapping being merged into: its own keys (sorted
// hashes) and those taken from merged mappings so far.
struct NameSet {
  std::vector<uint64_t> own;
  std::unordered_set<uint64_t> merged;
  bool insert(uint64_t h) {
    if (std::binary_search(own.begin(), own.end(), h)) return false;
    return merged.insert(h).second;
  }
};

enum class Role : uint8_t { Skip, Rec, Root, Section };

struct Frame {
  Role role = Role::Skip;
  bool isMap = false;
  bool expectKey = true;
  bool mergeSeq = false;  // Rec sequence: the value of a merge key; elements keep r
  int r = 0;              // Rec: remaining depth of this node
  uint32_t node = kNone;  // the recorded node, if any
  uint32_t last = kNone;  // Rec: last child linked
  bool keyMerge = false;  // Rec map: the pending value belongs to a merge key
  bool keyPath = false;   // Rec map: the pending value belongs to "path"
  // Root and Section frames.
  int section = -1;           // Section: which one; Root: the one the pending value is for
  bool pendingMerge = false;  // the pending value belongs to "<<"
  std::string name;           // Section: the pending provider's name
  std::vector<uint64_t> keys;
  uint32_t merge = kNone;
  size_t markNodes = 0, markText = 0, markAnchors = 0;
};

// How a parent wants a new child node handled.
struct Want {
  bool record = false;
  int r = 0;
  bool text = false;
  bool mergeSeq = false;
  Role role = Role::Skip;  // frame role when not recorded
};

class Decoder {
 public:
  bool run(std::string_view config);
  std::vector<std::string> result();

 private:
  bool onEvent(const yaml_event_t& e);
  bool beginNode(const yaml_event_t& e, Want w);
  bool endCollection();
  bool complete(uint32_t n);
  bool childDone(Frame& parent, uint32_t n);
  bool key(Frame& f, const yaml_event_t& e);
  Want valueWant(Frame& f, const yaml_event_t& e);
  bool valueDone(Frame& f, uint32_t n);
  bool finishRoot(Frame& f);
  bool finishSection(Frame& f);

  bool newNode(uint8_t kind, uint32_t* idx);
  bool registerAnchor(const yaml_event_t& e, uint32_t n);
  bool lookupAnchor(const char* name, uint32_t* n);
  std::string_view textOf(const Node& n) const { return {text_.data() + n.off, n.len}; }

  bool deref(uint32_t& n, bool* wasAlias = nullptr);
  bool keyText(uint32_t k, std::string_view* out);
  bool checkMap(uint32_t m);
  bool mapPath(uint32_t m, size_t depth, uint32_t* out);
  bool mergePath(uint32_t v, size_t depth, uint32_t* out);
  bool settingsPath(uint32_t n, size_t depth, uint32_t* out);
  bool sectionFromNode(uint32_t n, int sec, size_t depth);
  template <class Visit>
  bool ownKeys(uint32_t m, uint32_t* merge, Visit&& visit);
  template <class Visit>
  bool walkMerged(uint32_t v, std::unordered_set<uint32_t>& visited, size_t depth, Visit& visit);
  bool mergeProviders(uint32_t v, int sec, NameSet& names, std::unordered_set<uint32_t>& visited, size_t depth);
  bool rootFromNode(uint32_t m);
  bool applyRootMerge(uint32_t v, const bool present[2]);
  bool findSections(uint32_t v, std::unordered_set<uint32_t>& visited, size_t depth, uint32_t found[2]);
  bool offer(int sec, std::string_view name, uint32_t path);

  std::vector<Node> nodes_;
  std::string text_;
  std::unordered_map<std::string, uint32_t> anchors_;
  size_t anchorBytes_ = 0;
  size_t anchorCount_ = 0;  // registrations so far
  std::vector<Frame> frames_;
  std::vector<uint64_t> scratch_;  // checkMap's keys (it does not recurse)
  size_t derefs_ = 0;
  bool rootDone_ = false;
  TopDirs acc_[2];
};

bool Decoder::run(std::string_view config) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(config.data()), config.size());
  bool ok = false;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser, &e)) break;
    bool done = false;
    bool good = true;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        break;
      case YAML_STREAM_END_EVENT:  // no document at all
      case YAML_DOCUMENT_END_EVENT:  // only the first document counts
        done = true;
        break;
      case YAML_NO_EVENT:
        good = false;
        break;
      default:
        good = onEvent(e);
        break;
    }
    yaml_event_delete(&e);
    if (!good) break;
    if (done) {
      ok = true;
      break;
    }
  }
  yaml_parser_delete(&parser);
  return ok;
}

bool Decoder::onEvent(const yaml_event_t& e) {
  if (e.type == YAML_SCALAR_EVENT &&
      mistagged(e, std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length))) {
    return false;
  }
  if (e.type == YAML_MAPPING_END_EVENT || e.type == YAML_SEQUENCE_END_EVENT) return endCollection();
  if (frames_.empty()) {
    if (rootDone_) return false;
    // The root: a mapping (or nothing); an anchored root is recorded whole.
    if (e.type == YAML_SCALAR_EVENT) {
      std::string_view v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      rootDone_ = true;
      return scalarType(e, v) == kNull;
    }
    if (e.type != YAML_MAPPING_START_EVENT) return false;
    if (e.data.mapping_start.anchor != nullptr) return beginNode(e, Want{true, 3, true, false, Role::Skip});
    return beginNode(e, Want{false, 0, false, false, Role::Root});
  }
  Frame& f = frames_.back();
  switch (f.role) {
    case Role::Skip:
      return beginNode(e, Want{false, 0, false, false, Role::Skip});
    case Role::Rec:
      if (!f.isMap) return beginNode(e, Want{true, f.r, false, false, Role::Skip});
      if (f.expectKey) return beginNode(e, Want{true, 0, true, false, Role::Skip});
      return beginNode(e, Want{true, f.keyMerge ? f.r : f.r - 1, f.keyPath, f.keyMerge, Role::Skip});
    case Role::Root:
    case Role::Section:
      if (f.expectKey) return key(f, e);
      return beginNode(e, valueWant(f, e));
  }
  return false;
}

bool Decoder::newNode(uint8_t kind, uint32_t* idx) {
  if (nodes_.size() >= kMaxRecordedNodes) return false;
  *idx = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_.back().kind = kind;
  return true;
}

const char* anchorOf(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT: return reinterpret_cast<const char*>(e.data.scalar.anchor);
    case YAML_MAPPING_START_EVENT: return reinterpret_cast<const char*>(e.data.mapping_start.anchor);
    case YAML_SEQUENCE_START_EVENT: return reinterpret_cast<const char*>(e.data.sequence_start.anchor);
    default: return nullptr;
  }
}

bool Decoder::registerAnchor(const yaml_event_t& e, uint32_t n) {
  const char* a = anchorOf(e);
  if (a == nullptr) return true;
  size_t len = std::strlen(a);
  anchorBytes_ += len;
  if (text_.size() + anchorBytes_ > kMaxRecordedText) return false;
  anchors_[std::string(a, len)] = n;
  ++anchorCount_;
  return true;
}

// An alias must name an anchor met before whose node has ended (a node that
// contains an alias to itself has no finite value).
bool Decoder::lookupAnchor(const char* name, uint32_t* n) {
  auto it = anchors_.find(name);
  if (it == anchors_.end()) return false;
  *n = it->second;
  return (nodes_[*n].flags & fOpen) == 0;
}

bool Decoder::beginNode(const yaml_event_t& e, Want w) {
  if (anchorOf(e) != nullptr) {
    w.record = true;
    w.r = std::max(w.r, 3);
    w.text = true;
  }
  switch (e.type) {
    case YAML_ALIAS_EVENT: {
      uint32_t target;
      if (!lookupAnchor(reinterpret_cast<const char*>(e.data.alias.anchor), &target)) return false;
      uint32_t n = kNone;
      if (w.record) {
        if (!newNode(kAlias, &n)) return false;
        nodes_[n].child = target;
      }
      return complete(n);
    }
    case YAML_SCALAR_EVENT: {
      uint32_t n = kNone;
      if (w.record) {
        std::string_view v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        if (!newNode(kScalar, &n)) return false;
        Node& node = nodes_[n];
        node.stype = scalarType(e, v);
        if (isMergeKey(e, v)) node.flags |= fMergeKey;
        if (w.text) {
          if (text_.size() + v.size() + anchorBytes_ > kMaxRecordedText) return false;
          node.off = static_cast<uint32_t>(text_.size());
          node.len = static_cast<uint32_t>(v.size());
          node.flags |= fText;
          text_.append(v);
        }
        if (!registerAnchor(e, n)) return false;
      }
      return complete(n);
    }
    case YAML_MAPPING_START_EVENT:
    case YAML_SEQUENCE_START_EVENT: {
      if (frames_.size() >= kMaxNesting) return false;
      Frame f;
      f.isMap = e.type == YAML_MAPPING_START_EVENT;
      f.role = w.role;
      if (f.role == Role::Section) f.section = frames_.back().section;
      if (w.record) {
        if (!newNode(f.isMap ? kMap : kSeq, &f.node)) return false;
        nodes_[f.node].flags |= fOpen;
        bool children = f.isMap ? w.r >= 1 : w.mergeSeq;
        if (children) {
          nodes_[f.node].flags |= fChildren;
          f.role = Role::Rec;
          f.r = w.r;
          f.mergeSeq = !f.isMap;
        } else {
          f.role = Role::Skip;
        }
        if (!registerAnchor(e, f.node)) return false;
      }
      frames_.push_back(std::move(f));
      return true;
    }
    default:
      return false;
  }
}

bool Decoder::endCollection() {
  if (frames_.empty()) return false;
  Frame f = std::move(frames_.back());
  frames_.pop_back();
  if (f.node != kNone) nodes_[f.node].flags &= static_cast<uint8_t>(~fOpen);
  if (f.role == Role::Root) {
    rootDone_ = true;
    return finishRoot(f);
  }
  if (f.role == Role::Section && !finishSection(f)) return false;
  return complete(f.node);
}

// A node has ended: hand it to its parent, or, for the root, evaluate it.
bool Decoder::complete(uint32_t n) {
  if (frames_.empty()) {
    rootDone_ = true;
    return n != kNone && rootFromNode(n);
  }
  return childDone(frames_.back(), n);
}

bool Decoder::childDone(Frame& f, uint32_t n) {
  switch (f.role) {
    case Role::Skip:
      break;
    case Role::Rec:
      if (n != kNone) {
        if (f.last == kNone) {
          nodes_[f.node].child = n;
        } else {
          nodes_[f.last].next = n;
        }
        f.last = n;
      }
      if (f.isMap && f.expectKey) {
        std::string_view t;
        f.keyMerge = (nodes_[n].flags & fMergeKey) != 0;
        f.keyPath = !f.keyMerge && keyText(n, &t) && t == "path";
      }
      break;
    case Role::Root:
    case Role::Section:
      if (!valueDone(f, n)) return false;
      break;
  }
  if (f.isMap) f.expectKey = !f.expectKey;
  return true;
}

// A key of the root mapping or of a section: a scalar (or an alias of one),
// decoded as its text; a null key is the empty name.
bool Decoder::key(Frame& f, const yaml_event_t& e) {
  std::string_view text;
  bool merge = false;
  if (e.type == YAML_SCALAR_EVENT) {
    std::string_view v(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    if (anchorOf(e) != nullptr) {
      uint32_t n;
      if (!newNode(kScalar, &n)) return false;
      if (text_.size() + v.size() + anchorBytes_ > kMaxRecordedText) return false;
      Node& node = nodes_[n];
      node.stype = scalarType(e, v);
      node.off = static_cast<uint32_t>(text_.size());
      node.len = static_cast<uint32_t>(v.size());
      node.flags |= fText;
      text_.append(v);
      if (!registerAnchor(e, n)) return false;
    }
    merge = isMergeKey(e, v);
    text = scalarType(e, v) == kNull ? std::string_view() : v;
  } else if (e.type == YAML_ALIAS_EVENT) {
    uint32_t target;
    if (!lookupAnchor(reinterpret_cast<const char*>(e.data.alias.anchor), &target)) return false;
    if (++derefs_ > kMaxAliasDerefs || !keyText(target, &text)) return false;
  } else {
    return false;  // a mapping or sequence cannot be a name
  }
  if (f.keys.size() >= kMaxKeysPerMapping) return false;
  f.keys.push_back(keyHash(text));
  f.pendingMerge = merge;
  if (f.role == Role::Root) {
    f.section = text == kSectionKeys[0] ? 0 : text == kSectionKeys[1] ? 1 : -1;
  } else {
    f.name.assign(text);
  }
  f.expectKey = false;
  return true;
}

Want Decoder::valueWant(Frame& f, const yaml_event_t& e) {
  if (f.pendingMerge) return Want{true, f.role == Role::Root ? 3 : 2, false, true, Role::Skip};
  if (f.role == Role::Root) {
    if (f.section < 0) return Want{false, 0, false, false, Role::Skip};
    // A plain section mapping is walked as events; anything else is recorded
    // and evaluated once it has ended.
    if (e.type == YAML_MAPPING_START_EVENT && anchorOf(e) == nullptr) return Want{false, 0, false, false, Role::Section};
    return Want{true, 3, false, false, Role::Skip};
  }
  f.markNodes = nodes_.size();
  f.markText = text_.size();
  f.markAnchors = anchorCount_;
  return Want{true, 1, false, false, Role::Skip};
}

bool Decoder::valueDone(Frame& f, uint32_t n) {
  if (f.pendingMerge) {
    f.merge = n;
    return true;
  }
  if (f.role == Role::Root) {
    if (f.section < 0 || n == kNone) return true;  // skipped, or a section walked as events
    return sectionFromNode(n, f.section, 0);
  }
  uint32_t path;
  if (!settingsPath(n, 0, &path) || !offer(f.section, f.name, path)) return false;
  // The provider's record is no longer needed unless an anchor points into it.
  if (anchorCount_ == f.markAnchors) {
    nodes_.resize(f.markNodes);
    text_.resize(f.markText);
  }
  return true;
}

bool sortedUnique(std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

bool Decoder::finishRoot(Frame& f) {
  if (!sortedUnique(f.keys)) return false;
  bool present[2] = {false, false};
  for (int i = 0; i < 2; ++i) present[i] = std::binary_search(f.keys.begin(), f.keys.end(), keyHash(kSectionKeys[i]));
  return f.merge == kNone || applyRootMerge(f.merge, present);
}

bool Decoder::finishSection(Frame& f) {
  if (!sortedUnique(f.keys)) return false;
  if (f.merge == kNone) return true;
  NameSet names;
  names.own = std::move(f.keys);
  std::unordered_set<uint32_t> visited;
  return mergeProviders(f.merge, f.section, names, visited, 1);
}

// Walking the record.

bool Decoder::deref(uint32_t& n, bool* wasAlias) {
  if (nodes_[n].kind != kAlias) return true;
  if (++derefs_ > kMaxAliasDerefs) return false;
  n = nodes_[n].child;
  if (wasAlias) *wasAlias = true;
  return true;
}

bool Decoder::keyText(uint32_t k, std::string_view* out) {
  if (!deref(k)) return false;
  const Node& n = nodes_[k];
  if (n.kind != kScalar) return false;
  if (n.stype == kNull) {
    *out = std::string_view();
    return true;
  }
  if (!(n.flags & fText)) return false;
  *out = textOf(n);
  return true;
}

// A mapping that is decoded: every key a scalar, no key twice.
bool Decoder::checkMap(uint32_t m) {
  if (nodes_[m].flags & fChecked) return true;
  if (!(nodes_[m].flags & fChildren)) return false;
  std::vector<uint64_t>& keys = scratch_;
  keys.clear();
  for (uint32_t k = nodes_[m].child; k != kNone;) {
    uint32_t v = nodes_[k].next;
    if (v == kNone) return false;
    std::string_view t;
    if (!keyText(k, &t)) return false;
    if (keys.size() >= kMaxKeysPerMapping) return false;
    keys.push_back(keyHash(t));
    k = nodes_[v].next;
  }
  if (!sortedUnique(keys)) return false;
  nodes_[m].flags |= fChecked;
  return true;
}

// Calls visit(name, value) for the own keys of mapping m in order, and gives
// the value of its merge key ("<<") in *merge (kNone when there is none).
template <class Visit>
bool Decoder::ownKeys(uint32_t m, uint32_t* merge, Visit&& visit) {
  *merge = kNone;
  for (uint32_t k = nodes_[m].child; k != kNone; k = nodes_[nodes_[k].next].next) {
    uint32_t v = nodes_[k].next;
    if (nodes_[k].flags & fMergeKey) {
      *merge = v;
      continue;
    }
    std::string_view name;
    if (!keyText(k, &name) || !visit(name, v)) return false;
  }
  return true;
}

// The value a provider's settings mapping gives "path": its own key first,
// else the first merged mapping that has one. Every merged mapping is checked.
bool Decoder::mapPath(uint32_t m, size_t depth, uint32_t* out) {
  if (depth > kMaxMergeChain) return false;
  if (nodes_[m].flags & fMemo) {
    *out = nodes_[m].memo;
    return true;
  }
  if (!checkMap(m)) return false;
  uint32_t path = kNone;
  uint32_t merge;
  if (!ownKeys(m, &merge, [&](std::string_view t, uint32_t v) {
        if (t == "path") path = v;
        return true;
      }))
    return false;
  if (merge != kNone && !mergePath(merge, depth + 1, &path)) return false;
  nodes_[m].memo = path;
  nodes_[m].flags |= fMemo;
  *out = path;
  return true;
}

// The value of a merge key: a mapping, an alias of one, or a sequence (written
// out, not an alias) of such; earlier ones win. Sets *out only when unset.
bool Decoder::mergePath(uint32_t v, size_t depth, uint32_t* out) {
  bool alias = false;
  if (!deref(v, &alias)) return false;
  const Node& n = nodes_[v];
  if (n.kind == kMap) {
    uint32_t p;
    if (!mapPath(v, depth, &p)) return false;
    if (*out == kNone) *out = p;
    return true;
  }
  if (n.kind != kSeq || alias || !(n.flags & fChildren)) return false;
  for (uint32_t e = n.child; e != kNone; e = nodes_[e].next) {
    uint32_t t = e;
    if (!deref(t) || nodes_[t].kind != kMap) return false;
    uint32_t p;
    if (!mapPath(t, depth, &p)) return false;
    if (*out == kNone) *out = p;
  }
  return true;
}

// A provider's settings: a mapping, or null for none; anything else fails.
bool Decoder::settingsPath(uint32_t n, size_t depth, uint32_t* out) {
  if (!deref(n)) return false;
  const Node& node = nodes_[n];
  *out = kNone;
  if (node.kind == kScalar) return node.stype == kNull;
  if (node.kind != kMap) return false;
  return mapPath(n, depth, out);
}

bool Decoder::sectionFromNode(uint32_t n, int sec, size_t depth) {
  if (depth > kMaxMergeChain || !deref(n)) return false;
  if (nodes_[n].kind == kScalar) return nodes_[n].stype == kNull;
  if (nodes_[n].kind != kMap || !checkMap(n)) return false;
  NameSet names;
  uint32_t merge;
  if (!ownKeys(n, &merge, [&](std::string_view name, uint32_t v) {
        uint32_t path;
        if (!settingsPath(v, depth, &path) || !offer(sec, name, path)) return false;
        names.own.push_back(keyHash(name));
        return true;
      }))
    return false;
  if (merge == kNone) return true;
  std::sort(names.own.begin(), names.own.end());
  std::unordered_set<uint32_t> visited;
  return mergeProviders(merge, sec, names, visited, depth + 1);
}

// Providers merged into a section: in order, each name only the first time it
// is met, and never one the section sets itself. A mapping met again adds
// nothing new, so it is not walked twice.
// The mappings that v merges, in merge order (a list of them, or one, each
// behind any alias), each mapping once: visit(key, name, value, depth) is
// called for its own keys, then the walk goes on into what it merges in turn.
template <class Visit>
bool Decoder::walkMerged(uint32_t v, std::unordered_set<uint32_t>& visited, size_t depth, Visit& visit) {
  if (depth > kMaxMergeChain) return false;
  bool alias = false;
  if (!deref(v, &alias)) return false;
  const Node& n = nodes_[v];
  if (n.kind == kSeq) {
    if (alias || !(n.flags & fChildren)) return false;
    for (uint32_t e = n.child; e != kNone; e = nodes_[e].next) {
      uint32_t t = e;
      if (!deref(t) || nodes_[t].kind != kMap) return false;
      if (!walkMerged(t, visited, depth, visit)) return false;
    }
    return true;
  }
  if (n.kind != kMap) return false;
  if (!visited.insert(v).second) return true;
  if (!checkMap(v)) return false;
  uint32_t merge;
  if (!ownKeys(v, &merge, [&](std::string_view name, uint32_t val) { return visit(name, val, depth); })) return false;
  return merge == kNone || walkMerged(merge, visited, depth + 1, visit);
}

bool Decoder::mergeProviders(uint32_t v, int sec, NameSet& names, std::unordered_set<uint32_t>& visited,
                             size_t depth) {
  auto visit = [&](std::string_view name, uint32_t val, size_t d) {
    if (!names.insert(keyHash(name))) return true;
    uint32_t path;
    return settingsPath(val, d, &path) && offer(sec, name, path);
  };
  return walkMerged(v, visited, depth, visit);
}

bool Decoder::rootFromNode(uint32_t m) {
  if (nodes_[m].kind != kMap || !checkMap(m)) return false;
  bool present[2] = {false, false};
  uint32_t merge;
  if (!ownKeys(m, &merge, [&](std::string_view t, uint32_t v) {
        for (int i = 0; i < 2; ++i) {
          if (t != kSectionKeys[i]) continue;
          present[i] = true;
          if (!sectionFromNode(v, i, 0)) return false;
        }
        return true;
      }))
    return false;
  return merge == kNone || applyRootMerge(merge, present);
}

bool Decoder::applyRootMerge(uint32_t v, const bool present[2]) {
  uint32_t found[2] = {kNone, kNone};
  std::unordered_set<uint32_t> visited;
  if (!findSections(v, visited, 0, found)) return false;
  for (int i = 0; i < 2; ++i) {
    if (!present[i] && found[i] != kNone && !sectionFromNode(found[i], i, 0)) return false;
  }
  return true;
}

// The first value of each section key in merged root mappings, in merge order.
bool Decoder::findSections(uint32_t v, std::unordered_set<uint32_t>& visited, size_t depth, uint32_t found[2]) {
  auto visit = [&](std::string_view name, uint32_t val, size_t) {
    for (int i = 0; i < 2; ++i) {
      if (name == kSectionKeys[i] && found[i] == kNone) found[i] = val;
    }
    return true;
  };
  return walkMerged(v, visited, depth, visit);
}

// A provider with a usable "path": a string whose top-level directory is valid
// and not one of the defaults.
bool Decoder::offer(int sec, std::string_view name, uint32_t path) {
  if (path == kNone || !acc_[sec].wants(name)) return true;
  if (!deref(path)) return false;
  const Node& n = nodes_[path];
  if (n.kind != kScalar || n.stype != kStr || !(n.flags & fText)) return true;
  std::string dir = Dir(textOf(n));
  if (dir.empty()) return true;
  std::string lower = lowerName(dir);
  for (std::string_view d : kDefaultDirs) {
    if (lower == d) return true;
  }
  acc_[sec].offer(name, std::move(dir), std::move(lower));
  return true;
}

std::vector<std::string> Decoder::result() {
  std::vector<std::string> out;
  std::vector<std::string> seen(kDefaultDirs.begin(), kDefaultDirs.end());
  for (TopDirs& acc : acc_) {
    for (TopDirs::Entry& e : acc.sorted()) {
      if (std::find(seen.begin(), seen.end(), e.lower) != seen.end()) continue;
      if (out.size() == kMaxExtraDirs) return out;
      seen.push_back(e.lower);
      out.push_back(e.dir);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ProviderDirs(std::string_view config) {
  Decoder d;
  if (!d.run(config)) return {};
  return d.result();
}

std::vector<std::string> Dirs(std::string_view config) {
  std::vector<std::string> out(kDefaultDirs.begin(), kDefaultDirs.end());
  for (std::string& d : ProviderDirs(config)) out.push_back(std::move(d));
  return out;
}

}  // namespace tun::mirror
