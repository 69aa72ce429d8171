/*
 * Converts configuration values held as Json into int64_t and double under loose rules. true and
 * false count as 1 and 0, and numeric texts are parsed. Every refusal throws ValueError, and the
 * message names the value's kind as kind_name spells it.
 */
#include "recognition/image_prep/config_values.h"

#include <cmath>

#include "common/errors.h"
#include "common/text_format.h"

namespace zantrel::image_prep {

std::string kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: return "dict";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::binary: return "bytes";
    // Null, and every kind not listed above, reads as "NoneType".
    default: return "NoneType";
  }
}


bool is_integer(const Json& value) { return value.is_number_integer() || value.is_boolean(); }

bool is_number(const Json& value) { return value.is_number() || value.is_boolean(); }

int64_t to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    // An unsigned value above INT64_MAX cannot be represented, so it is refused instead of being
    // cast to a wrapped negative number.
    if (u > static_cast<uint64_t>(INT64_MAX)) throw ValueError("integer too large: " + std::to_string(u));
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    const double t = std::trunc(d);
    // Both bounds are 2^63 as a double. Truncation comes first, so -0.9 becomes 0 and passes.
    // Anything at or above 2^63 would overflow the cast and is refused, while -2^63 itself fits
    // exactly and is allowed.
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18)
      throw ValueError("integer too large: " + format_float(d));
    return static_cast<int64_t>(t);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // parse_int decides which texts count as decimal integers; when it yields nothing, the text is
    // echoed in the error.
    if (auto i = parse_int(s)) return *i;
    throw ValueError("invalid literal for int() with base 10: '" + s + "'");
  }
  throw ValueError("int() argument must be a string or a real number, not '" + kind_name(value) + "'");
}

double to_double(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto d = parse_float(s)) return *d;
    throw ValueError("could not convert string to float: '" + s + "'");
  }
  throw ValueError("float() argument must be a string or a real number, not '" + kind_name(value) + "'");
}

std::string quoted_key(const std::string& key) { return "'" + key + "'"; }

}  // namespace zantrel::image_prep
