#include "server/store/stored_cells.h"

#include <sqlite3.h>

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

// The value of four lower-case hexadecimal digits at `at`, or none (the
// store writes escapes in lower case).
std::optional<uint32_t> lower_hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

// The end of the JSON string that starts at `at` (its opening quote) when
// it is written as dump_compact writes texts: 0x20-0x7E as themselves but
// for the quotation mark and the backslash, those two and \b \f \n \r \t by
// name, every other character as \u with four lower-case digits (a pair of
// surrogates above U+FFFF); none otherwise.
std::optional<size_t> written_string_end(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  size_t i = at + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    switch (text[i + 1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    const std::optional<uint32_t> unit = lower_hex4(text, i + 2);
    if (!unit) return std::nullopt;
    i += 6;
    if (*unit >= 0xd800 && *unit <= 0xdbff) {
      // A high surrogate is written only before its low one.
      if (i + 1 >= text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
      const std::optional<uint32_t> low = lower_hex4(text, i + 2);
      if (!low || *low < 0xdc00 || *low > 0xdfff) return std::nullopt;
      i += 6;
      continue;
    }
    // A lone low surrogate, a character written as itself, or one
    // written by name.
    if (*unit >= 0xdc00 && *unit <= 0xdfff) return std::nullopt;
    if (*unit >= 0x20 && *unit <= 0x7e) return std::nullopt;
    if (*unit == '\b' || *unit == '\f' || *unit == '\n' || *unit == '\r' || *unit == '\t') return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool written_plate_list(std::string_view text) noexcept {
  if (text == "[]") return true;
  if (text.empty() || text.front() != '[') return false;
  size_t i = 1;
  for (;;) {
    const std::optional<size_t> end = written_string_end(text, i);
    if (!end) return false;
    i = *end;
    if (i + 1 == text.size()) return text[i] == ']';
    if (i + 2 >= text.size() || text[i] != ',' || text[i + 1] != ' ') return false;
    i += 2;
  }
}

std::optional<std::string> searched_plates(Json cell) {
  read_cell(cell, &kPlatesColumn);
  if (cell.is_null()) return std::nullopt;
  if (cell.is_string()) return stored_form(cell.get_ref<const std::string&>());
  return dump_compact(cell, NonFinite::literal);
}

namespace {

// A cell as the store reads it from a statement (sqlite_connection.cpp's
// column_value, for a function's argument).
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

// shown_plates(cell). No exception leaves it: a failure is the statement's
// error.
void shown_plates(sqlite3_context* context, int, sqlite3_value** argv) {
  sqlite3_value* cell = argv[0];
  try {
    if (sqlite3_value_type(cell) == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
      const std::string_view stored(text ? text : "", static_cast<size_t>(sqlite3_value_bytes(cell)));
      if (written_plate_list(stored)) {
        sqlite3_result_value(context, cell);
        return;
      }
    }
    const std::optional<std::string> searched = searched_plates(cell_value(cell));
    if (!searched) {
      sqlite3_result_null(context);
      return;
    }
    sqlite3_result_text64(context, searched->data(), searched->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

}  // namespace

void define_cell_functions(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(db, "shown_plates", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            shown_plates, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError(rc, sqlite3_errstr(rc));
}

}  // namespace zantrel::store::detail
