#include "server/store/stored_cells.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <vector>

#include "common/errors.h"
#include "common/unicode.h"
#include "server/store/store_values.h"

namespace zantrel::store::detail {

const JsonColumn* json_column(std::string_view name) {
  for (const JsonColumn& column : kJsonColumns)
    if (column.name == name) return &column;
  return nullptr;
}

bool read_cell(Json& cell, const JsonColumn* column) {
  if (cell.is_binary()) {
    const Json::binary_t& bytes = cell.get_binary();
    const std::string text(bytes.begin(), bytes.end());
    Json value = column ? column->empty_value() : Json(nullptr);
    try {
      if (column)
        value = parse_json(text);
      else if (is_valid_utf8(text))
        value = text;
    } catch (const ValueError&) {
      // No JSON: the empty value.
    }
    cell = std::move(value);
    return false;
  }
  if (!column || !cell.is_string() || cell.get_ref<const std::string&>().empty()) return true;
  const std::string& text = cell.get_ref<const std::string&>();
  try {
    cell = parse_json(text);
  } catch (const ValueError&) {
    if (!is_valid_utf8(text)) {
      cell = column->empty_value();
      return false;
    }
    // Kept as stored.
  }
  return true;
}

std::string stored_form(std::string_view text) {
  std::string quoted = dump_compact(Json(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

namespace {

// The bytes that stand for themselves in a written text: 0x20-0x7E but the
// quotation mark and the backslash.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7e; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// The value of the four lower-case hexadecimal digits at `p` (the store
// writes escapes in lower case), or -1; `p` has four bytes.
int32_t lower_hex4(const unsigned char* p) {
  int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    int32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else
      return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Steps over the escape at `p` (its backslash) when dump_compact writes it:
// the quotation mark, the backslash and \b \f \n \r \t by name, every other
// character outside 0x20-0x7E as \u with four lower-case digits (a pair of
// surrogates above U+FFFF); none otherwise.
const unsigned char* written_escape_end(const unsigned char* p, const unsigned char* end) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
      return p + 2;
    case 'u':
      break;
    default:
      return nullptr;
  }
  if (end - p < 6) return nullptr;
  const int32_t unit = lower_hex4(p + 2);
  if (unit < 0) return nullptr;
  if (unit >= 0xd800 && unit <= 0xdbff) {
    // A high surrogate is written only before its low one.
    if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return nullptr;
    const int32_t low = lower_hex4(p + 8);
    return low >= 0xdc00 && low <= 0xdfff ? p + 12 : nullptr;
  }
  // Not a lone low surrogate, a character written as itself, or one
  // written by name.
  if (unit >= 0xdc00 && unit <= 0xdfff) return nullptr;
  if (unit >= 0x20 && unit <= 0x7e) return nullptr;
  if (unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t') return nullptr;
  return p + 6;
}

}  // namespace

bool written_plate_list(std::string_view text) noexcept {
  // Runs on every row a search looks at: one pass, a table look-up a byte.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  if (end - p < 2 || *p != '[') return false;
  ++p;
  if (*p == ']') return p + 1 == end;
  for (;;) {
    // A text, then "]" or ", ".
    if (p == end || *p != '"') return false;
    ++p;
    for (;;) {
      while (p != end && kPlainBytes[*p]) ++p;
      if (p == end) return false;
      if (*p == '"') break;
      if (*p != '\\') return false;
      p = written_escape_end(p, end);
      if (!p) return false;
    }
    ++p;
    if (p == end) return false;
    if (*p == ']') return p + 1 == end;
    if (end - p < 2 || p[0] != ',' || p[1] != ' ') return false;
    p += 2;
  }
}

std::optional<std::string> searched_plates(Json cell) {
  read_cell(cell, &kPlatesColumn);
  if (cell.is_null()) return std::nullopt;
  if (cell.is_string()) return stored_form(cell.get_ref<const std::string&>());
  return dump_compact(cell, NonFinite::literal);
}

Json cell_value(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_value_int64(value));
    case SQLITE_FLOAT:
      return sqlite3_value_double(value);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return std::string(text, static_cast<size_t>(sqlite3_value_bytes(value)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_value_blob(value));
      const int size = sqlite3_value_bytes(value);
      return Json::binary(std::vector<uint8_t>(data, data + size));
    }
    default:
      return nullptr;
  }
}

namespace {

// plates_like(cell, pattern). No exception leaves it: a failure is the
// statement's error.
void plates_like(sqlite3_context* context, int, sqlite3_value** argv) {
  sqlite3_value* cell = argv[0];
  sqlite3_value* pattern = argv[1];
  if (sqlite3_value_type(pattern) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* like = reinterpret_cast<const char*>(sqlite3_value_text(pattern));
  if (!like) {
    sqlite3_result_error_nomem(context);
    return;
  }
  // The bound of the LIKE operator, with its error.
  sqlite3* db = sqlite3_context_db_handle(context);
  if (sqlite3_value_bytes(pattern) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  try {
    if (sqlite3_value_type(cell) == SQLITE_TEXT) {
      // A cell the store wrote is matched where it lies: no copy, no decoding.
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
      if (text && written_plate_list({text, static_cast<size_t>(sqlite3_value_bytes(cell))})) {
        sqlite3_result_int(context, sqlite3_strlike(like, text, 0) == 0);
        return;
      }
    }
    const std::optional<std::string> searched = searched_plates(cell_value(cell));
    if (!searched)
      sqlite3_result_null(context);
    else
      sqlite3_result_int(context, sqlite3_strlike(like, searched->c_str(), 0) == 0);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

}  // namespace

void define_cell_functions(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "plates_like", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            plates_like, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError(rc, sqlite3_errstr(rc));
}

}  // namespace zantrel::store::detail
