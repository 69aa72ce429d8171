/*
 * Loads one YAML document into a Json tree and writes Json back as block-style YAML. Loading first
 * counts documents with a parser that keeps nothing, then lets yaml-cpp build its node tree, which
 * Builder walks while it types plain scalars with the YAML 1.1 helpers, checks tags and closing
 * quotes, applies merge keys and caps what aliases may expand to. Writing walks the Json and, for
 * every text, asks can_be_plain, which reuses the same typing checks, so a text that would load as
 * another type is quoted and reads back unchanged.
 */
#include "common/yaml.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/errors.h"
#include "common/text_format.h"
#include "common/unicode.h"

namespace zantrel {
namespace {

// ------------------------------------------------------- scalar typing

bool digit(char c) { return c >= '0' && c <= '9'; }

// A read position over one scalar's text; peek gives '\0' past the end, so the scanners can look
// ahead without a bounds check.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  // Advances only on a match; the done() test keeps a '\0' request from matching past the end.
  bool eat(char c) {
    if (peek() == c && !done()) {
      ++i;
      return true;
    }
    return false;
  }
  void sign() {
    if (peek() == '-' || peek() == '+') ++i;
  }
  // Characters from `set` (a predicate), at least `min` of them.
  template <typename P>
  bool run(P pred, size_t min) {
    // The cursor stays advanced even when fewer than min matched, which is why each pattern below
    // starts from a fresh Cursor.
    size_t start = i;
    while (!done() && pred(s[i])) ++i;
    return i - start >= min;
  }
};

bool digit_or_us(char c) { return digit(c) || c == '_'; }

// One or more ":[0-5]?[0-9]" groups.
bool sexagesimal_tail(Cursor& c) {
  size_t groups = 0;
  while (c.peek() == ':') {
    size_t save = c.i;
    ++c.i;
    if (c.done() || !digit(c.peek())) {
      c.i = save;
      break;
    }
    char first = c.peek();
    ++c.i;
    // A second digit is taken only after 0-5, so ":75" stops after the 7 and the caller's done()
    // test rejects the text; a ':' without a digit after it is left unread.
    if (!c.done() && digit(c.peek()) && first <= '5') ++c.i;
    ++groups;
  }
  return groups > 0;
}

bool optional_exponent(Cursor& c) {
  // No exponent is fine, but once an 'e' is seen a sign and at least one digit must follow:
  // "1.0e3" is not a float, "1.0e+3" is.
  if (c.peek() != 'e' && c.peek() != 'E') return true;
  ++c.i;
  if (c.peek() != '-' && c.peek() != '+') return false;
  ++c.i;
  return c.run(digit, 1);
}

bool is_yaml_float(std::string_view s) {
  // [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?
  {
    Cursor c{s};
    c.sign();
    // For "-1_000.5e+2": the sign, "1_000", the dot, "5", then the exponent, and done() confirms
    // nothing is left over.
    if (digit(c.peek()) && c.run(digit_or_us, 1) && c.eat('.')) {
      c.run(digit_or_us, 0);
      if (optional_exponent(c) && c.done()) return true;
    }
  }
  // \.[0-9_]+([eE][-+][0-9]+)?
  {
    Cursor c{s};
    if (c.eat('.') && c.run(digit_or_us, 1) && optional_exponent(c) && c.done()) return true;
  }
  // [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  {
    Cursor c{s};
    c.sign();
    // For "1:30.5": the digits "1", the tail ":30", the dot and "5".
    if (digit(c.peek()) && c.run(digit_or_us, 1) && sexagesimal_tail(c) && c.eat('.')) {
      c.run(digit_or_us, 0);
      if (c.done()) return true;
    }
  }
  // [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN)
  {
    std::string_view t = s;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  }
  // NaN takes no sign, unlike infinity above.
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

bool is_yaml_int(std::string_view s) {
  auto whole = [&](auto&& body) {
    Cursor c{s};
    c.sign();
    return body(c) && c.done();
  };
  if (whole([](Cursor& c) { return c.eat('0') && c.eat('b') && c.run([](char x) { return x == '0' || x == '1' || x == '_'; }, 1); }))
    return true;
  // A leading 0 followed by 0-7 or underscores is octal, so "017" matches here while "08" matches
  // no pattern and stays text, as does "0o17".
  if (whole([](Cursor& c) { return c.eat('0') && c.run([](char x) { return (x >= '0' && x <= '7') || x == '_'; }, 1); }))
    return true;
  if (whole([](Cursor& c) {
        // A lone "0"; "0" followed by more text is then rejected by done().
        if (c.eat('0')) return true;
        return c.peek() >= '1' && c.peek() <= '9' && c.run(digit_or_us, 1);
      }))
    return true;
  if (whole([](Cursor& c) {
        return c.eat('0') && c.eat('x') &&
               c.run([](char x) { return digit(x) || (x >= 'a' && x <= 'f') || (x >= 'A' && x <= 'F') || x == '_'; }, 1);
      }))
    return true;
  // Base 60 must start with 1-9: "1:30" is an integer, "0:30" is not.
  return whole([](Cursor& c) {
    return c.peek() >= '1' && c.peek() <= '9' && c.run(digit_or_us, 1) && sexagesimal_tail(c);
  });
}

std::optional<bool> yaml_bool(std::string_view s) {
  // Only these exact spellings match; "yES" stays text.
  static const char* const kTrue[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const char* const kFalse[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char* t : kTrue)
    if (s == t) return true;
  for (const char* f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

bool is_yaml_null(std::string_view s) {
  // The empty text counts as null, so an empty plain value loads as null.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Dates and times ("2024-01-02", "2024-01-02 10:00:00"): a loader would make
// them timestamps. They stay text here; the writer quotes them.
bool looks_like_timestamp(std::string_view s) {
  // Only the shape of the start is tested (four digits, a dash, at least eight characters), and
  // the result only makes the writer quote.
  return s.size() >= 8 && digit(s[0]) && digit(s[1]) && digit(s[2]) && digit(s[3]) && s[4] == '-';
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

[[noreturn]] void bad_number(std::string_view text) {
  throw ValueError("invalid number in YAML: '" + std::string(text) + "'");
}

// The base is chosen by prefix in the same order as is_yaml_int after underscores and the sign are
// removed, so "0x1F" is 31 and "-0b11" is -3.
Json construct_int(std::string_view text) {
  std::string v = strip_underscores(text);
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.erase(0, 1);
  }
  if (v.empty()) bad_number(text);
  // Magnitude with overflow check (up to 2^64 - 1).
  auto accumulate = [&](std::string_view digits, unsigned base) -> uint64_t {
    if (digits.empty()) bad_number(text);
    uint64_t m = 0;
    for (char c : digits) {
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else bad_number(text);
      if (d >= base) bad_number(text);
      // Tests that m * base + d still fits before computing it; in base 10, any m above (2^64 - 1
      // - d) / 10 would overflow.
      if (m > (std::numeric_limits<uint64_t>::max() - d) / base)
        throw ValueError("integer out of range in YAML: '" + std::string(text) + "'");
      m = m * base + d;
    }
    return m;
  };
  uint64_t mag = 0;
  if (v == "0") {
    mag = 0;
  } else if (v.starts_with("0b")) {
    mag = accumulate(std::string_view(v).substr(2), 2);
  } else if (v.starts_with("0x")) {
    mag = accumulate(std::string_view(v).substr(2), 16);
  } else if (v[0] == '0') {
    // Octal keeps the leading 0 as a digit, which adds nothing: "017" gives 1 * 8 + 7 = 15.
    mag = accumulate(v, 8);
  } else if (v.find(':') != std::string::npos) {
    // Base 60: "1:30" is 90.
    uint64_t base = 1;
    std::vector<std::string_view> parts;
    std::string_view rest = v;
    for (size_t p; (p = rest.find(':')) != std::string_view::npos; rest.remove_prefix(p + 1))
      parts.push_back(rest.substr(0, p));
    parts.push_back(rest);
    // Parts are added from the right with the place value growing by 60: "1:30:05" gives 5 + 30 *
    // 60 + 1 * 3600 = 5405.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      uint64_t d = accumulate(*it, 10);
      if (d != 0 && base > std::numeric_limits<uint64_t>::max() / d)
        throw ValueError("integer out of range in YAML: '" + std::string(text) + "'");
      mag += d * base;
      // The place value grows only while another part follows, so it is never multiplied past the
      // last part.
      if (it + 1 != parts.rend()) base *= 60;
    }
  } else {
    mag = accumulate(v, 10);
  }
  if (neg) {
    // Negative magnitudes may reach 2^63, which is INT64_MIN; subtracting from unsigned zero
    // yields its two's-complement bit pattern without signed overflow.
    if (mag > (uint64_t(1) << 63))
      throw ValueError("integer out of range in YAML: '" + std::string(text) + "'");
    return Json(static_cast<int64_t>(uint64_t(0) - mag));
  }
  // Positives above INT64_MAX stay unsigned, so values up to 2^64 - 1 load; "-0" gives 0.
  if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Json(static_cast<int64_t>(mag));
  return Json(mag);
}

Json construct_float(std::string_view text) {
  std::string v = strip_underscores(text);
  // Letters are lowered so ".INF", ".NaN" and "1.0E+3" compare and parse in one spelling.
  std::transform(v.begin(), v.end(), v.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  double sign = 1.0;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    if (v[0] == '-') sign = -1.0;
    v.erase(0, 1);
  }
  if (v == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
  // The sign is dropped for NaN.
  if (v == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string::npos) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t p; (p = v.find(':', start)) != std::string::npos; start = p + 1) parts.push_back(v.substr(start, p - start));
    parts.push_back(v.substr(start));
    double base = 1, value = 0;
    // Base 60 as in construct_int, each part parsed as a float: "1:30.5" gives 30.5 + 1 * 60 =
    // 90.5.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      auto d = parse_float(*it);
      if (!d) bad_number(text);
      value += *d * base;
      base *= 60;
    }
    return Json(sign * value);
  }
  auto d = parse_float(v);
  if (!d) bad_number(text);
  return Json(sign * *d);
}

// What a plain scalar reads as.
Json resolve_plain(const std::string& s) {
  // A text reaches Json(s) only when no boolean, float, integer or null rule accepts it; "<<" and
  // "=" as values are refused with the merge and value tag messages.
  if (auto b = yaml_bool(s)) return Json(*b);
  if (is_yaml_float(s)) return construct_float(s);
  if (is_yaml_int(s)) return construct_int(s);
  if (s == "<<") throw ValueError("could not determine a constructor for the tag 'tag:yaml.org,2002:merge'");
  if (is_yaml_null(s)) return Json(nullptr);
  if (s == "=") throw ValueError("could not determine a constructor for the tag 'tag:yaml.org,2002:value'");
  return Json(s);
}

// True when the text, written plain, would read back as something else.
bool plain_reads_as_other(const std::string& s) {
  // Mirrors resolve_plain, plus timestamps, so the writer quotes exactly the texts that would not
  // load back as the same string.
  if (yaml_bool(s) || is_yaml_float(s) || is_yaml_int(s) || is_yaml_null(s)) return true;
  return s == "<<" || s == "=" || looks_like_timestamp(s);
}

// ------------------------------------------------------- loading

constexpr const char* kTagPrefix = "tag:yaml.org,2002:";
// Guards against alias chains that expand into enormous trees: at most a
// million nodes, and an expanded size (scalar and key bytes, one more per
// node) of at most 64 MiB or 100 times the text, whichever is larger.
constexpr size_t kMaxNodes = 1000000;
// 64 << 20 is 64 MiB; a 1 MiB text raises the cap to 100 MiB.
constexpr size_t kMinExpandedBytes = size_t{64} << 20;
constexpr size_t kExpansionFactor = 100;

// Line and column (1-based, in characters) of a byte offset, for messages.
std::string position_text(std::string_view text, size_t from, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = from; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Turns a yaml-cpp node tree into Json, one Builder per load. Its counters run over the whole
// walk, so an aliased node is counted again each time it is expanded.
class Builder {
 public:
  // `text` is the whole document as given to yaml-cpp; node marks are byte
  // offsets into it, counted after a leading byte-order mark.
  explicit Builder(std::string_view text)
      : text_(text), max_bytes_(std::max(kMinExpandedBytes, kExpansionFactor * text.size())) {
    // base_ is added to every mark offset to index text_.
    if (text_.starts_with("\xEF\xBB\xBF")) base_ = 3;
  }

  Json build(const YAML::Node& n) {
    // Counted before the type is looked at, so null nodes count toward the million too.
    if (++count_ > kMaxNodes) throw ValueError("YAML document too large (alias expansion)");
    add_bytes(1);
    switch (n.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return Json(nullptr);
      case YAML::NodeType::Scalar:
        add_bytes(n.Scalar().size());
        return scalar(n);
      case YAML::NodeType::Sequence: {
        check_collection_tag(n, "seq");
        // The guard spans the walk into the children and is released on return or on a throw.
        const Open open(*this, n);
        Json out = Json::array();
        for (const auto& item : n) out.push_back(build(item));
        return out;
      }
      case YAML::NodeType::Map: {
        check_collection_tag(n, "map");
        const Open open(*this, n);
        return mapping(n);
      }
    }
    return Json(nullptr);
  }

 private:
  // A collection being built, from entry to exit. An alias that leads back
  // to a collection still open would repeat it without end. Collections are
  // remembered by their position in the text; only the few that share a
  // position are compared as nodes.
  class Open {
   public:
    // Only when a collection is already open at the same position are the open nodes compared by
    // identity, so the usual case costs one hash update.
    Open(Builder& b, const YAML::Node& n) : b_(b), pos_(n.Mark().pos) {
      if (b_.open_at_[pos_]++ > 0)
        for (const YAML::Node& outer : b_.open_)
          if (outer.is(n)) {
            // Undone here because the destructor does not run when the constructor throws.
            --b_.open_at_[pos_];
            throw ValueError("YAML alias refers to a collection that contains it (a cycle)");
          }
      b_.open_.push_back(n);
    }
    ~Open() {
      // Guards nest by scope, so the last node pushed is this one.
      b_.open_.pop_back();
      --b_.open_at_[pos_];
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

   private:
    Builder& b_;
    int pos_;
  };

  void add_bytes(size_t n) {
    bytes_ += n;
    // max_bytes_ >> 20 gives the cap in MiB for the message.
    if (bytes_ > max_bytes_)
      throw ValueError("YAML document too large (alias expansion past " + std::to_string(max_bytes_ >> 20) +
                       " MiB)");
  }

  size_t count_ = 0;
  size_t bytes_ = 0;
  std::vector<YAML::Node> open_;
  // Text position to the number of collections open there.
  std::unordered_map<int, size_t> open_at_;
  std::string_view text_;
  size_t max_bytes_;
  size_t base_ = 0;
  // Opening-quote offsets already seen closed, so a scalar reached again through an alias is not
  // scanned twice.
  std::unordered_set<size_t> closed_quotes_;

  // yaml-cpp takes a quoted scalar that reaches the end of the text after a
  // line break as ended there ("a: 'x\n" reads as "x "), where a YAML
  // scanner reports the missing closing quote. Every quoted scalar is found
  // again in the text from its node's position (past any tag, anchor and
  // comment before it) and its closing quote looked for.
  void check_quote_closed(const YAML::Node& n) {
    if (n.Tag() == "?") return;  // plain, never quoted
    const YAML::Mark mark = n.Mark();
    // A node without a position has nothing to find in the text.
    if (mark.pos < 0) return;
    size_t i = base_ + static_cast<size_t>(mark.pos);
    const size_t end = text_.size();
    for (;;) {
      while (i < end && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\r' || text_[i] == '\n')) ++i;
      if (i >= end) return;
      char c = text_[i];
      if (c == '#') {
        while (i < end && text_[i] != '\n' && text_[i] != '\r') ++i;
      } else if (c == '!' || c == '&') {
        while (i < end && text_[i] != ' ' && text_[i] != '\t' && text_[i] != '\r' && text_[i] != '\n') ++i;
      } else {
        break;
      }
    }
    const char quote = text_[i];
    if (quote != '\'' && quote != '"') return;
    const size_t open = i;
    if (closed_quotes_.count(open)) return;
    for (++i; i < end; ++i) {
      // In double quotes a backslash skips the next character, so \" does not close the scalar.
      if (quote == '"' && text_[i] == '\\') {
        ++i;  // the escaped character, a quote or a line break included
      } else if (text_[i] == quote) {
        if (quote == '\'' && i + 1 < end && text_[i + 1] == '\'') {
          ++i;  // '' is a quote inside a single-quoted scalar
        } else {
          closed_quotes_.insert(open);
          return;
        }
      }
    }
    // The end of the text came before a closing quote.
    throw ValueError("while scanning a quoted scalar at " + position_text(text_, base_, open) +
                     ": found unexpected end of stream");
  }

  static void check_collection_tag(const YAML::Node& n, const char* kind) {
    const std::string& tag = n.Tag();
    // Untagged, non-specific and the standard seq or map tags pass; any other tag, "!!set" or
    // "!custom" for example, is refused.
    if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + kind) return;
    throw ValueError("could not determine a constructor for the tag '" + tag + "'");
  }

  Json scalar(const YAML::Node& n) {
    check_quote_closed(n);
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    // Unquoted scalars get the YAML 1.1 typing of resolve_plain.
    if (tag == "?" || tag.empty()) return resolve_plain(text);
    if (tag == "!") return Json(text);  // quoted or block scalar
    std::string_view t = tag;
    if (t.starts_with(kTagPrefix)) {
      t.remove_prefix(std::string_view(kTagPrefix).size());
      if (t == "str") return Json(text);
      if (t == "int") return construct_int(text);
      if (t == "float") return construct_float(text);
      if (t == "null") return Json(nullptr);
      if (t == "bool") {
        std::string low = text;
        // !!bool accepts any letter case, so "!!bool yEs" is true while a plain "yEs" is text.
        std::transform(low.begin(), low.end(), low.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        if (auto b = yaml_bool(low)) return Json(*b);
        throw ValueError("invalid boolean in YAML: '" + text + "'");
      }
    }
    throw ValueError("could not determine a constructor for the tag '" + tag + "'");
  }

  std::string key_text(const YAML::Node& k) {
    // Keys keep their text without typing, so "1" and "01" stay distinct keys and "yes" stays
    // "yes".
    if (k.IsScalar()) {
      check_quote_closed(k);
      return k.Scalar();
    }
    // A null key node becomes the text "null".
    if (k.IsNull()) return "null";
    throw ValueError("found unhashable key in YAML mapping");
  }

  static bool is_merge_key(const YAML::Node& k) {
    // Only an untagged or !!merge "<<" merges; a quoted "<<" carries tag "!" and stays an ordinary
    // key.
    return k.IsScalar() && (k.Tag() == "?" || k.Tag() == std::string(kTagPrefix) + "merge") && k.Scalar() == "<<";
  }

  Json mapping(const YAML::Node& n) {
    // Entries go straight into the ordered mapping's list; a key index keeps
    // repeated keys (first place, last value) linear in the number of keys.
    Json out = Json::object();
    auto& entries = out.get_ref<Json::object_t&>();
    std::unordered_map<std::string, size_t> index;
    auto put = [&](std::string key, Json value) {
      // A new key records its place in entries; a repeat overwrites the value there: "{a: 1, b: 2,
      // a: 3}" gives a: 3 then b: 2.
      auto [it, added] = index.try_emplace(key, entries.size());
      if (added)
        entries.emplace_back(std::move(key), std::move(value));
      else
        (entries.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
    };
    // Merge keys ("<<: *base"): the merged entries come first, the
    // mapping's own entries after them win.
    for (const auto& kv : n) {
      if (!is_merge_key(kv.first)) continue;
      const YAML::Node& v = kv.second;
      std::vector<Json> sources;
      if (v.IsMap()) {
        sources.push_back(build(v));
      } else if (v.IsSequence()) {
        for (const auto& item : v) {
          if (!item.IsMap()) throw ValueError("expected a mapping for merging in YAML");
          sources.push_back(build(item));
        }
        // Reversed so the first listed mapping is put last and wins: in "<<: [*x, *y]" a key found
        // in both takes x's value.
        std::reverse(sources.begin(), sources.end());
      } else {
        throw ValueError("expected a mapping or list of mappings for merging in YAML");
      }
      // Merged entries go in before the mapping's own, which the second pass then puts over them
      // while keeping each merged key's place.
      for (auto& src : sources)
        for (auto& [k, val] : src.get_ref<Json::object_t&>()) put(k, std::move(val));
    }
    for (const auto& kv : n) {
      if (is_merge_key(kv.first)) continue;
      std::string key = key_text(kv.first);
      // Key bytes count toward the expansion cap as scalar bytes do.
      add_bytes(key.size());
      put(std::move(key), build(kv.second));
    }
    return out;
  }
};

// Takes parser events and keeps nothing: for counting documents.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// ------------------------------------------------------- writing

// Code point at s[i] and its length; a byte that is not valid UTF-8 is
// U+FFFD of length 1.
unsigned next_cp(std::string_view s, size_t i, size_t& len) {
  const Utf8Char c = utf8_decode(s, i);
  len = c.valid ? c.length : 1;
  return c.code_point;
}

// Characters that must be escaped, so only a double-quoted form holds them.
bool needs_escape(unsigned cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFD || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
}

bool can_be_plain(const std::string& s) {
  if (s.empty() || plain_reads_as_other(s)) return false;
  // A first character from this set would start YAML syntax: an entry, key, flow collection,
  // comment, anchor, alias, tag, block scalar, quote or directive.
  static const std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s[0]) != std::string_view::npos) return false;
  // Edge spaces would be trimmed on load, and a trailing ':' would read as a key.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // "..." at the start of a line ends a document.
  if (s.starts_with("...")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\t' || c == '\n' || c == '\r') return false;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    // ": " would start a value and " #" a comment anywhere in the text.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
  }
  for (size_t i = 0; i < s.size();) {
    size_t len;
    unsigned cp = next_cp(s, i, len);
    // NEL, the no-break space and the Unicode spaces up to the zero-width space rule out the plain
    // form only; with nothing else to escape they go in single quotes.
    if (needs_escape(cp) || cp == 0x85 || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200B)) return false;
    i += len;
  }
  return true;
}

void put_hex(std::string& out, char kind, unsigned cp, int width) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('\\');
  out.push_back(kind);
  for (int k = width - 1; k >= 0; --k) out.push_back(kHex[(cp >> (4 * k)) & 0xF]);
}

void write_text(std::string& out, const std::string& s) {
  // Three forms, tried in order: plain, single-quoted when nothing needs escaping ("yes" becomes
  // 'yes', a leading quote in 'q is doubled to '''q'), else double-quoted.
  if (can_be_plain(s)) {
    out += s;
    return;
  }
  bool escapes = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    unsigned cp = next_cp(s, i, len);
    if (needs_escape(cp)) {
      escapes = true;
      break;
    }
    i += len;
  }
  if (!escapes) {
    out.push_back('\'');
    for (char c : s) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    out.push_back('\'');
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    unsigned cp = next_cp(s, i, len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        // Characters outside needs_escape, valid non-ASCII included, are copied as their UTF-8
        // bytes.
        if (!needs_escape(cp)) out.append(s, i, len);
        else if (cp <= 0xFF) put_hex(out, 'x', cp, 2);
        else put_hex(out, 'u', cp, 4);
    }
    i += len;
  }
  out.push_back('"');
}

void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? ".inf" : "-.inf";
      } else {
        // Floats always carry a point: "1e+16" is written "1.0e+16".
        std::string f = format_float(d);
        size_t e = f.find('e');
        if (e != std::string::npos && f.find('.') == std::string::npos) f.insert(e, ".0");
        out += f;
      }
      return;
    }
    case Json::value_t::string:
      write_text(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      // Only empty collections reach here; non-empty ones go through write_block.
      out += "[]";
      return;
    case Json::value_t::object:
      out += "{}";
      return;
    case Json::value_t::binary:
      throw TypeError("bytes cannot be written as YAML");
  }
}

// A key written before ":" must end within 1024 characters of where it
// starts (YAML's limit on implicit keys; yaml-cpp counts bytes).
constexpr size_t kMaxImplicitKey = 1024;

// Empty collections are not blocks and are written inline as [] or {}.
bool is_block(const Json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void write_block(std::string& out, const Json& v, int indent, bool inline_first);

// A value after "key:" or "-": blocks start on their own line (mappings
// indented two more, sequences under a key at the key's own indent).
void write_member_value(std::string& out, const Json& v, int indent, bool in_sequence) {
  if (!is_block(v)) {
    out.push_back(' ');
    write_scalar(out, v);
    out.push_back('\n');
  } else if (in_sequence) {
    out.push_back(' ');
    // In a sequence a block opens on the dash's own line: "- a: 1", with later keys indented two
    // past the dash.
    write_block(out, v, indent + 2, true);
  } else {
    out.push_back('\n');
    // A sequence under a key shares the key's indent ("key:\n- x"), which YAML accepts because '-'
    // counts as indentation.
    write_block(out, v, v.is_array() ? indent : indent + 2, false);
  }
}

void write_block(std::string& out, const Json& v, int indent, bool inline_first) {
  bool first = true;
  auto pad = [&]() {
    // With inline_first the first line gets no padding, as it continues after "- ".
    if (!(first && inline_first)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
  };
  if (v.is_object()) {
    std::string key;
    for (const auto& [k, val] : v.items()) {
      pad();
      key.clear();
      write_text(key, k);
      // Measured in bytes of the written key, quotes and escapes included.
      if (key.size() < kMaxImplicitKey) {
        out += key;
      } else {
        // Too long for "key: value": the explicit form, "? key" and ":" on
        // a line of its own.
        out += "? ";
        out += key;
        out.push_back('\n');
        // The ':' then sits at the same indent as the '?'.
        out.append(static_cast<size_t>(indent), ' ');
      }
      out.push_back(':');
      write_member_value(out, val, indent, false);
    }
  } else {
    for (const auto& item : v) {
      pad();
      out.push_back('-');
      write_member_value(out, item, indent, true);
    }
  }
}

}  // namespace

Json yaml_load(std::string_view text) {
  // Checked up front, so yaml-cpp and Builder's byte-offset scans only ever see UTF-8.
  if (!is_valid_utf8(text)) throw ValueError("YAML text is not valid UTF-8");
  const std::string source(text);
  YAML::Node doc;
  try {
    // Documents are counted first, stopping at the second: on some malformed
    // texts (a "," outside brackets) yaml-cpp hands out empty documents
    // without end, which YAML::LoadAll would collect until memory runs out.
    std::istringstream stream(source);
    YAML::Parser parser(stream);
    DocumentCounter counter;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
    if (documents > 1) throw ValueError("expected a single document in the stream, but found another document");
    // Empty or comment-only text holds no document and loads as null.
    if (documents == 0) return Json(nullptr);
    // The text is parsed again, now keeping nodes; the counting pass has already confirmed there
    // is exactly one document.
    doc = YAML::Load(source);
  } catch (const YAML::Exception& e) {
    // yaml-cpp errors become ValueError, so callers catch one type for every failure.
    throw ValueError(e.what());
  }
  try {
    // Builder gets the original text, whose bytes match those yaml-cpp parsed, so node marks index
    // it directly.
    return Builder(text).build(doc);
  } catch (const YAML::Exception& e) {
    throw ValueError(e.what());
  }
}

std::string yaml_dump(const Json& value) {
  std::string out;
  // A non-empty collection starts at indent 0; any other value, empty collections included, is one
  // line such as "{}\n" or "'yes'\n".
  if (is_block(value)) {
    write_block(out, value, 0, false);
  } else {
    write_scalar(out, value);
    out.push_back('\n');
  }
  return out;
}

}  // namespace zantrel
