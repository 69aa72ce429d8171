#include "common/ascii.h"
#include "common/text_format.h"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "common/unicode.h"

namespace zantrel {
namespace {

// A C locale for strtod, so that the process locale never changes how
// numbers read.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

double read_decimal(const std::string& s) {
  return strtod_l(s.c_str(), nullptr, c_locale());
}

// Exact decimal expansion of a finite double with `decimals` digits after
// the point (glibc prints the exact binary value, ties to even).
std::string print_fixed(double x, int decimals) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  if (n >= 0 && static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, x);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Python's round() gives up on digit counts outside these bounds.
constexpr int kMaxDigits = 323;   // (DBL_MANT_DIG - DBL_MIN_EXP) * 0.30103
constexpr int kMinDigits = -308;  // -(DBL_MAX_EXP + 1) * 0.30103

// Rounds the decimal integer text `digits` (no sign) to a multiple of 10^k,
// half to even; `more` tells whether a non-zero fraction follows the digits.
std::string round_digits(const std::string& digits, int k, bool more) {
  if (static_cast<int>(digits.size()) < k) {
    // Everything is below the rounding unit: the result is 0 unless the
    // value is above half a unit, which needs digits.size() == k.
    return "0";
  }
  std::string head = digits.substr(0, digits.size() - k);
  std::string tail = digits.substr(digits.size() - k);
  bool up = false;
  if (k > 0) {
    char first = tail[0];
    bool rest_zero = tail.find_first_not_of('0', 1) == std::string::npos && !more;
    if (first > '5') up = true;
    else if (first == '5') {
      if (!rest_zero) up = true;
      else {
        int last = head.empty() ? 0 : head.back() - '0';
        up = (last % 2) == 1;
      }
    }
  }
  if (head.empty()) head = "0";
  if (up) {
    int i = static_cast<int>(head.size()) - 1;
    while (i >= 0 && head[i] == '9') head[i--] = '0';
    if (i < 0) head.insert(head.begin(), '1');
    else ++head[i];
  }
  if (head == "0") return "0";
  return head + std::string(static_cast<size_t>(k), '0');
}

}  // namespace

double round_half_even(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;
  if (ndigits >= 0) return read_decimal(print_fixed(x, ndigits));
  // Rounding to tens, hundreds, ...: work on the exact integer part and
  // whether a fraction is left.
  double ip = 0;
  double frac = std::modf(std::fabs(x), &ip);
  std::string digits = print_fixed(ip, 0);
  std::string r = round_digits(digits, -ndigits, frac != 0.0);
  double v = read_decimal(r);
  return std::signbit(x) ? -v : v;
}

int64_t round_half_even(int64_t x, int ndigits) {
  if (ndigits >= 0 || x == 0) return x;
  if (ndigits < -19) return 0;
  // |x| fits in uint64 even for INT64_MIN.
  uint64_t mag = x < 0 ? uint64_t(0) - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
  std::string r = round_digits(std::to_string(mag), -ndigits, false);
  uint64_t m = std::strtoull(r.c_str(), nullptr, 10);
  // Results beyond the int64 range wrap like the two's complement they are;
  // such inputs are outside anything this system rounds.
  return x < 0 ? static_cast<int64_t>(uint64_t(0) - m) : static_cast<int64_t>(m);
}

namespace detail {

size_t format_float_to(double x, char* out) {
  char buf[40];
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  char* o = out;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[20];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool eneg = *p == '-';
  ++p;
  int exp = 0;
  while (p < end) exp = exp * 10 + (*p++ - '0');
  if (eneg) exp = -exp;

  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      for (int i = 0; i < nd; ++i) *o++ = digits[i];
    } else if (nd <= exp + 1) {
      for (int i = 0; i < nd; ++i) *o++ = digits[i];
      for (int i = nd; i < exp + 1; ++i) *o++ = '0';
      *o++ = '.';
      *o++ = '0';
    } else {
      for (int i = 0; i <= exp; ++i) *o++ = digits[i];
      *o++ = '.';
      for (int i = exp + 1; i < nd; ++i) *o++ = digits[i];
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      for (int i = 1; i < nd; ++i) *o++ = digits[i];
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a >= 100) *o++ = static_cast<char>('0' + a / 100);
    *o++ = static_cast<char>('0' + a / 10 % 10);
    *o++ = static_cast<char>('0' + a % 10);
  }
  return static_cast<size_t>(o - out);
}

}  // namespace detail

std::string format_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[40];
  return std::string(buf, detail::format_float_to(x, buf));
}

std::string format_fixed(double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (decimals < 0) decimals = 0;
  return print_fixed(x, decimals);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single underscores between them; appends the digits to out.
// Returns the number of characters consumed (0 when no digit starts at i).
size_t scan_digits(std::string_view s, size_t i, std::string& out) {
  size_t start = i;
  if (i >= s.size() || !is_digit(s[i])) return 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i - start;
}

}  // namespace

std::optional<int64_t> parse_int(std::string_view text) {
  const std::string stripped = unicode_strip(text);
  std::string_view s = stripped;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  size_t n = scan_digits(s, i, digits);
  if (n == 0 || i + n != s.size()) return std::nullopt;
  // Accumulate the magnitude; values outside int64 are refused.
  uint64_t mag = 0;
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  return neg ? static_cast<int64_t>(uint64_t(0) - mag) : static_cast<int64_t>(mag);
}

std::optional<double> parse_float(std::string_view text) {
  const std::string stripped = unicode_strip(text);
  std::string_view s = stripped;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequals(rest, "nan"))
    return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  std::string num;
  if (neg) num.push_back('-');
  size_t int_len = scan_digits(s, i, num);
  i += int_len;
  size_t frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    num.push_back('.');
    ++i;
    frac_len = scan_digits(s, i, num);
    i += frac_len;
  }
  if (int_len == 0 && frac_len == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    num.push_back('e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) num.push_back(s[i++]);
    size_t exp_len = scan_digits(s, i, num);
    if (exp_len == 0) return std::nullopt;
    i += exp_len;
  }
  if (i != s.size()) return std::nullopt;
  return read_decimal(num);
}

std::string escape_controls(std::string_view text, std::size_t max_chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), max_chars) + 8);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    char escape[8];
    std::size_t escape_len = 0;
    std::size_t step;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0x20 && lead < 0x7f) {
      step = 1;
    } else {
      const Utf8Char c = utf8_decode(text, i);
      // A byte that is not UTF-8 is shown alone; the bytes after it are read anew.
      step = c.valid ? c.length : 1;
      const char32_t cp = c.valid ? c.code_point : lead;
      if (!c.valid || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
        escape[0] = '\\';
        if (cp == '\n' || cp == '\r' || cp == '\t') {
          escape[1] = cp == '\n' ? 'n' : cp == '\r' ? 'r' : 't';
          escape_len = 2;
        } else {
          escape[1] = 'x';
          escape[2] = kHex[(cp >> 4) & 0xf];
          escape[3] = kHex[cp & 0xf];
          escape_len = 4;
        }
      } else if (cp == 0x2028 || cp == 0x2029) {
        const char form[] = {'\\', 'u', '2', '0', '2', cp == 0x2028 ? '8' : '9'};
        std::memcpy(escape, form, sizeof form);
        escape_len = sizeof form;
      }
    }
    const std::size_t width = escape_len ? escape_len : 1;
    if (max_chars - chars < width) {
      out += "\u2026";
      break;
    }
    if (escape_len)
      out.append(escape, escape_len);
    else
      out.append(text.data() + i, step);
    chars += width;
    i += step;
  }
  return out;
}

}  // namespace zantrel
