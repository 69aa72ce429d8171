#include "common/json.h"
#include "common/json_cost.h"
#include "common/json_append.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "common/errors.h"
#include "common/text_format.h"
#include "common/unicode.h"

namespace zantrel {
namespace {

// ---------------------------------------------------------------- writing

constexpr char kHex[] = "0123456789abcdef";

template <class Out>
void put_u_escape(Out& out, unsigned cp) {
  char e[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
               kHex[cp & 0xF]};
  out.append(e, 6);
}

// Writes a JSON string. With `ascii`, every character outside 0x20-0x7E is
// a \uXXXX escape; otherwise only the quotation mark, the backslash and
// control characters are escaped. Bytes that are not valid UTF-8 are
// written as U+FFFD.
template <bool ascii, class Out>
void write_string(Out& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Copy the run of characters that need no escape in one go.
    size_t j = i;
    while (j < n && p[j] >= 0x20 && p[j] != '"' && p[j] != '\\' && p[j] < 0x7F) ++j;
    if (j > i) out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    unsigned c = p[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      put_u_escape(out, c);
      ++i;
      continue;
    }
    if (c == 0x7F) {
      if (ascii) put_u_escape(out, c);
      else out.push_back('\x7f');
      ++i;
      continue;
    }
    const Utf8Char ch = utf8_decode(s, i);
    const unsigned cp = ch.code_point;  // U+FFFD for a byte that is not UTF-8
    const size_t len = ch.valid ? ch.length : 1;
    if (!ch.valid) {
      if (!ascii) {
        out += "\xef\xbf\xbd";
        i += len;
        continue;
      }
    } else if (!ascii) {
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    if (cp >= 0x10000) {
      unsigned v = cp - 0x10000;
      put_u_escape(out, 0xD800 + (v >> 10));
      put_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_u_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

// What write_string writes, counted rather than written.
struct CountedText {
  std::size_t bytes = 0;
  void push_back(char) { ++bytes; }
  void append(const char*, std::size_t n) { bytes += n; }
  CountedText& operator+=(const char* text) {
    bytes += std::strlen(text);
    return *this;
  }
};

void write_float(std::string& out, double x, NonFinite non_finite) {
  if (!std::isfinite(x) && non_finite == NonFinite::null) {
    out += "null";
  } else if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[40];
    out.append(buf, detail::format_float_to(x, buf));
  }
}

template <typename T>
void write_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// How members and elements are laid out: on one line with ", "/": "
// (spaced), on one line with ","/":" (dense), or indent 2 with ","/": ".
enum class Layout { spaced, dense, indented };

template <bool ascii, Layout layout>
void write_value(std::string& out, const Json& v, int depth, NonFinite non_finite) {
  constexpr bool indent = layout == Layout::indented;
  constexpr const char* item_sep = layout == Layout::spaced ? ", " : ",";
  constexpr const char* key_sep = layout == Layout::dense ? ":" : ": ";
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      write_integer(out, v.get_ref<const Json::number_integer_t&>());
      return;
    case Json::value_t::number_unsigned:
      write_integer(out, v.get_ref<const Json::number_unsigned_t&>());
      return;
    case Json::value_t::number_float:
      write_float(out, v.get_ref<const Json::number_float_t&>(), non_finite);
      return;
    case Json::value_t::string:
      write_string<ascii>(out, v.get_ref<const Json::string_t&>());
      return;
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out += item_sep;
        first = false;
        if (indent) newline(out, depth + 1);
        write_value<ascii, layout>(out, e, depth + 1, non_finite);
      }
      if (indent) newline(out, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      const auto& o = v.get_ref<const Json::object_t&>();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : o) {
        if (!first) out += item_sep;
        first = false;
        if (indent) newline(out, depth + 1);
        write_string<ascii>(out, key);
        out += key_sep;
        write_value<ascii, layout>(out, e, depth + 1, non_finite);
      }
      if (indent) newline(out, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
      throw TypeError("Object of type bytes is not JSON serializable");
  }
}

// ---------------------------------------------------------------- reading

constexpr int kMaxDepth = 1000;
// Texts shorter than this are copied whatever they hold.
constexpr std::size_t kTakeOverLeast = 64 * 1024;

class Reader {
 public:
  explicit Reader(std::string_view text, const JsonCostMeter* meter = nullptr)
      : s_(text), p_(text.data()), end_(text.data() + text.size()), meter_(meter) {
    if (meter_) next_charge_ = meter_->step;
  }
  // Reads `text`, whose memory the string whose token takes at least half
  // of it may take over (parse_json_taking).
  Reader(std::string& text, const JsonCostMeter* meter) : Reader(std::string_view(text), meter) { taken_ = &text; }

  Json document() {
    cost(sizeof(Json));
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    // What the tree took since the last step is charged too.
    if (meter_ && meter_->charge && cost_ > charged_) meter_->charge(cost_, text_cost_);
    if (took_) take_over(v);
    return v;
  }

 private:
  std::string_view s_;
  const char* p_;
  const char* end_;
  const JsonCostMeter* meter_;
  std::size_t cost_ = 0;
  std::size_t text_cost_ = 0;  // the strings' part of cost_
  std::size_t next_charge_ = 0;
  std::size_t charged_ = 0;  // cost_ as the meter was last told

  // Taking over the text's memory: the text, and once its string is found,
  // where its token begins and where it sits in the tree (each step a key,
  // or an index in decimal), the tree holding a placeholder there.
  std::string* taken_ = nullptr;
  bool took_ = false;
  std::size_t took_at_ = 0;
  std::vector<std::string> path_;
  std::vector<std::string> took_path_;

  // Writes a string's bytes, or only counts them: the same reading serves
  // the tree's strings, the check of the one taken over, and its bytes
  // written over its own text (never ahead of what was read).
  struct Counted {
    std::size_t n = 0;
    std::size_t size() const { return n; }
    void append(const char*, std::size_t k) { n += k; }
    void push_back(char) { ++n; }
  };
  struct OverText {
    char* to;
    std::size_t n = 0;
    std::size_t size() const { return n; }
    void append(const char* from, std::size_t k) {
      std::memmove(to + n, from, k);
      n += k;
    }
    void push_back(char c) { to[n++] = c; }
  };

  // The string token at p_ takes at least half of the text, none was taken
  // yet: its text is checked and counted, the tree gets a placeholder (a
  // binary value, which no JSON text makes), and it is taken over once the
  // tree is whole. False (p_ unmoved) otherwise.
  bool take_here() {
    if (!taken_ || took_ || s_.size() < kTakeOverLeast) return false;
    const std::size_t half = s_.size() / 2;
    if (static_cast<std::size_t>(end_ - p_) < half) return false;
    // A token that long has no quote in its first half (one escaped would
    // leave it to be copied, as any other).
    if (std::memchr(p_ + 1, '"', half - 1)) return false;
    const char* start = p_;
    Counted counted;
    string_into(counted);
    took_ = true;
    took_at_ = static_cast<std::size_t>(start - s_.data());
    took_path_ = path_;
    return true;
  }

  // The taken string's bytes written over the front of the text, which
  // becomes the tree's string in its placeholder's place (left alone when
  // a repeated key replaced the placeholder).
  void take_over(Json& v) {
    Json* slot = &v;
    for (const std::string& step : took_path_)
      slot = slot->is_array() ? &(*slot)[std::stoul(step)] : &(*slot)[step];
    if (!slot->is_binary()) return;
    OverText over{taken_->data()};
    p_ = s_.data() + took_at_;
    string_into(over);
    taken_->resize(over.n);
    *slot = std::move(*taken_);
    taken_->clear();
  }

  // Counts memory the tree takes; the meter is told every step.
  void cost(std::size_t bytes) {
    if (!meter_) return;
    cost_ += bytes;
    if (cost_ < next_charge_) return;
    next_charge_ = cost_ + std::max<std::size_t>(meter_->step, 1);
    charged_ = cost_;
    if (meter_->charge) meter_->charge(cost_, text_cost_);
  }

  // A string's heap room (none within the inline room of short ones),
  // counted as the string grows to `size`, before its bytes are taken, so
  // that a meter may refuse a long string before it exists; the rest once
  // it is whole (cost_text).
  std::size_t string_counted_ = 0;  // of the string being read
  void cost_growing_text(std::size_t size) {
    if (!meter_ || size < sizeof(std::string) / 2 || size + 1 <= string_counted_) return;
    const std::size_t more = size + 1 - string_counted_;
    string_counted_ = size + 1;
    text_cost_ += more;
    cost(more);
  }
  void cost_text(const std::string& text) { cost_growing_text(text.size()); }

  [[noreturn]] void fail(const char* what, const char* at) const {
    // Positions as line, column and character index, counting characters
    // rather than bytes.
    size_t line = 1, col = 1, chars = 0;
    for (const char* q = s_.data(); q < at; ++q) {
      auto c = static_cast<unsigned char>(*q);
      if ((c & 0xC0) == 0x80) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ValueError(std::string(what) + ": line " + std::to_string(line) + " column " +
                     std::to_string(col) + " (char " + std::to_string(chars) + ")");
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  Json value(int depth) {
    if (p_ >= end_) fail("Expecting value", p_);
    switch (*p_) {
      case '"': {
        if (take_here()) return Json(Json::binary_t{});
        std::string s;
        string(s);
        cost_text(s);
        return Json(std::move(s));
      }
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 'n':
        if (literal("null")) return Json(nullptr);
        break;
      case 't':
        if (literal("true")) return Json(true);
        break;
      case 'f':
        if (literal("false")) return Json(false);
        break;
      case 'N':
        if (literal("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (literal("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (literal("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (*p_ >= '0' && *p_ <= '9') return number();
        break;
    }
    fail("Expecting value", p_);
  }

  Json number() {
    const char* start = p_;
    const char* q = p_;
    if (*q == '-') ++q;
    if (q >= end_ || *q < '0' || *q > '9') fail("Expecting value", start);
    if (*q == '0') {
      ++q;
    } else {
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    bool is_float = false;
    if (q + 1 < end_ && *q == '.' && q[1] >= '0' && q[1] <= '9') {
      is_float = true;
      q += 2;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      const char* e = q + 1;
      if (e < end_ && (*e == '+' || *e == '-')) ++e;
      if (e < end_ && *e >= '0' && *e <= '9') {
        is_float = true;
        while (e < end_ && *e >= '0' && *e <= '9') ++e;
        q = e;
      }
    }
    p_ = q;
    if (!is_float) {
      int64_t i = 0;
      auto r = std::from_chars(start, q, i);
      if (r.ec == std::errc() && r.ptr == q) return Json(i);
      if (*start != '-') {
        uint64_t u = 0;
        r = std::from_chars(start, q, u);
        if (r.ec == std::errc() && r.ptr == q) return Json(u);
      }
      // Beyond 64 bits: kept as the nearest double.
    }
    double d = 0;
    auto r = std::from_chars(start, q, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity, underflow as zero, as strtod does.
      bool neg = *start == '-';
      const char* e = start;
      while (e < q && *e != 'e' && *e != 'E') ++e;
      bool tiny = e < q && e + 1 < q && e[1] == '-';
      d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      if (neg) d = -d;
    }
    return Json(d);
  }

  static int hex4(const char* q) {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = q[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  template <class Out>
  static void put_utf8(Out& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads a string at p_ (which points at the opening quote) into out.
  void string(std::string& out) { string_into(out); }
  template <class Out>
  void string_into(Out& out) {
    const char* start = p_;
    ++p_;
    string_counted_ = 0;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      // (A string taken over takes the text's memory: nothing more.)
      if constexpr (std::is_same_v<Out, std::string>) cost_growing_text(out.size() + static_cast<size_t>(p_ - run));
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) fail("Unterminated string starting at", start);
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return;
      }
      if (c < 0x20) fail("Invalid control character at", p_);
      if (c >= 0x80) {
        const Utf8Char ch = utf8_decode(s_, static_cast<size_t>(p_ - s_.data()));
        if (!ch.valid) fail("Invalid UTF-8 text", p_);
        out.append(p_, ch.length);
        p_ += ch.length;
        continue;
      }
      // Backslash escape.
      const char* esc = p_;
      if (p_ + 1 >= end_) fail("Unterminated string starting at", start);
      char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int cp = end_ - p_ >= 4 ? hex4(p_) : -1;
          if (cp < 0) fail("Invalid \\uXXXX escape", esc + 1);
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            int lo = (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') ? hex4(p_ + 2) : -1;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              p_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              fail("Unpaired surrogate escape", esc);
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("Unpaired surrogate escape", esc);
          }
          put_utf8(out, static_cast<unsigned>(cp));
          break;
        }
        default:
          fail("Invalid \\escape", esc);
      }
    }
  }

  Json array(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep", p_);
    ++p_;  // '['
    Json result = Json::array();
    auto& a = result.get_ref<Json::array_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return result;
    }
    for (;;) {
      skip_ws();
      // The element's slot and as much spare room, as a growing list has.
      cost(2 * sizeof(Json));
      if (taken_ && !took_) {
        path_.push_back(std::to_string(a.size()));
        a.push_back(value(depth));
        path_.pop_back();
      } else {
        a.push_back(value(depth));
      }
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return result;
      }
      fail("Expecting ',' delimiter", p_);
    }
  }

  Json object(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep", p_);
    ++p_;  // '{'
    Json result = Json::object();
    auto& o = result.get_ref<Json::object_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return result;
    }
    // Members are gathered first and placed once: growing the object in
    // place would copy the values already in it (its entries' keys are
    // const, so they are not moved), a large text among them too.
    std::vector<std::pair<std::string, Json>> members;
    for (;;) {
      skip_ws();
      if (p_ >= end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
      std::string key;
      string(key);
      // The member gathered (with spare room) and placed, each with its key.
      cost(3 * sizeof(std::pair<std::string, Json>));
      cost_text(key);
      if (key.size() >= sizeof(std::string) / 2) cost(key.size() + 1);  // its copy in the object
      skip_ws();
      if (p_ >= end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
      ++p_;
      skip_ws();
      if (taken_ && !took_) {
        path_.push_back(key);
        Json member = value(depth);
        path_.pop_back();
        members.emplace_back(std::move(key), std::move(member));
      } else {
        members.emplace_back(std::move(key), value(depth));
      }
      skip_ws();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        o.reserve(members.size());
        // A repeated key keeps its first place and takes the last value.
        for (auto& [k, v] : members) o[k] = std::move(v);
        return result;
      }
      fail("Expecting ',' delimiter", p_);
    }
  }
};

}  // namespace

std::string dump_compact(const Json& value, NonFinite non_finite) {
  std::string out;
  write_value<true, Layout::spaced>(out, value, 0, non_finite);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  write_value<false, Layout::indented>(out, value, 0, NonFinite::null);
  return out;
}

std::string dump_answer_compact(const Json& value, NonFinite non_finite) {
  std::string out;
  write_value<false, Layout::dense>(out, value, 0, non_finite);
  return out;
}

std::string dump_pretty_ascii(const Json& value) {
  std::string out;
  write_value<true, Layout::indented>(out, value, 0, NonFinite::null);
  return out;
}

void append_answer(std::string& out, const Json& value, AnswerForm form, int depth) {
  if (form == AnswerForm::indented)
    write_value<false, Layout::indented>(out, value, depth, NonFinite::null);
  else
    write_value<false, Layout::dense>(out, value, depth, NonFinite::null);
}

void append_answer_text(std::string& out, std::string_view text) { write_string<false>(out, text); }

std::size_t answer_text_bytes(std::string_view text) {
  CountedText counted;
  write_string<false>(counted, text);
  return counted.bytes - 2;
}

Json parse_json(std::string_view text) { return Reader(text).document(); }

Json parse_json(std::string_view text, const JsonCostMeter& meter) { return Reader(text, &meter).document(); }

Json parse_json_taking(std::string& text, const JsonCostMeter& meter) { return Reader(text, &meter).document(); }

namespace {

// A block of `n` bytes as the C library's allocator hands it out: its
// header, rounded up to 16 bytes, at least 32.
std::size_t heap_block(std::size_t n) { return std::max<std::size_t>(32, (n + sizeof(std::size_t) + 15) / 16 * 16); }

std::size_t text_blocks(const std::string& text) {
  return text.capacity() > sizeof(std::string) / 2 - 1 ? heap_block(text.capacity() + 1) : 0;
}

// What `value` holds besides its own slot.
std::size_t held_by(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return heap_block(sizeof(std::string)) + text_blocks(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      const auto& list = value.get_ref<const Json::array_t&>();
      std::size_t n = heap_block(sizeof list) + (list.capacity() ? heap_block(list.capacity() * sizeof(Json)) : 0);
      for (const Json& item : list) n += held_by(item);
      return n;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      std::size_t n = heap_block(sizeof members) +
                      (members.capacity() ? heap_block(members.capacity() * sizeof(Json::object_t::value_type)) : 0);
      for (const auto& [key, item] : members) n += text_blocks(key) + held_by(item);
      return n;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_ref<const Json::binary_t&>();
      return heap_block(sizeof bytes) + (bytes.capacity() ? heap_block(bytes.capacity()) : 0);
    }
    default:
      return 0;
  }
}

}  // namespace

std::size_t json_footprint(const Json& value) { return sizeof(Json) + held_by(value); }

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !value.empty();
    default: return false;
  }
}

bool is_true(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string display(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return format_float(value.get<double>());
  if (value.is_null()) return "None";
  return dump_compact(value, NonFinite::literal);
}

}  // namespace zantrel
