#pragma once
// The cells of a detection row as the store reads them: which columns keep
// JSON, how one cell is read (decoded, or kept as it is, whatever kind of
// cell another writer left), and the text a plate search looks in, which
// the store's SQL function plates_like matches from the cell itself, so
// that a search finds a row by the plates its pages show. Internal to
// anpr_store.
//
//   SELECT * FROM detections WHERE plates_like(plates, ?)
//                                  -- ? being "%" + stored_form(query) + "%"
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

struct sqlite3;
struct sqlite3_value;

namespace zantrel::store::detail {

// A column kept as JSON text, and whether a detection without its values
// stores an empty list (else null).
struct JsonColumn {
  std::string_view name;
  bool list;

  Json empty_value() const { return list ? Json::array() : Json(nullptr); }
};
inline constexpr JsonColumn kJsonColumns[] = {
    {"plates", true}, {"confidences", true}, {"bboxes", true}, {"mmc_data", false}, {"detection_confidences", false}};
inline constexpr const JsonColumn& kPlatesColumn = kJsonColumns[0];

// The JSON column of that name; none for the others.
const JsonColumn* json_column(std::string_view name);

// A cell as SQLite holds it, as the store takes it before reading it
// (read_cell): an INTEGER as an integer, a REAL as a real, a TEXT as a
// text (its bytes as they are, NULs included), a BLOB as a binary value,
// NULL as null. For a statement's column (sqlite3_column_value, on the one
// thread that uses the connection) and a function's argument alike.
Json cell_value(sqlite3_value* value);

// Reads one cell of a detections row in place (`column`: its JSON column,
// none for the others); false when the cell is of a kind the store never
// writes (OddCells). A JSON column's text is decoded; a null, an empty
// text, a number or a text that is no JSON stays as it is, but a text that
// is not UTF-8 becomes the column's empty value. A BLOB (a binary value) is
// read as the text of its bytes: decoded in a JSON column, else the
// column's empty value; kept as text in another column when it is UTF-8,
// else null.
bool read_cell(Json& cell, const JsonColumn* column);

// A text as it appears inside a stored JSON string: every character outside
// 0x20-0x7E, the quotation mark and the backslash escaped as the stored
// columns escape them (dump_compact without the quotes).
std::string stored_form(std::string_view text);

// Whether `text` is a plates cell exactly as the store writes one: the
// compact ASCII-escaped JSON (dump_compact) of a list of texts. Such a cell
// is its own searched text (searched_plates), read without decoding.
bool written_plate_list(std::string_view text) noexcept;

// The text a plate search looks in for a plates cell as stored (null,
// integer, real, text, or a BLOB as a binary value): what the cell is read
// as (read_cell), written as the store writes it, so that two cells that
// read the same are found by the same searches, and a cell the store wrote
// is searched as it is stored: a text as its stored_form, anything else as
// its dump_compact (NaN and the infinities as literals). None when it reads
// as null: a row shown without plates, which no search finds.
std::optional<std::string> searched_plates(Json cell);

// Defines the store's SQL function on `db` (each connection of the store),
// deterministic and innocuous:
//   plates_like(cell, pattern) -> whether searched_plates of the cell
//       matches the pattern as `text LIKE pattern` does (ASCII letters in
//       either case, "%" and "_" wildcards, no escape character, the same
//       bound on the pattern's length and its error); NULL when the cell
//       reads as null or the pattern is NULL. A cell that written_plate_list
//       accepts is matched as it lies, neither copied nor decoded (a text
//       handed back by a function to the LIKE operator would be a copy, an
//       allocation per row under SQLite's one memory lock).
void define_cell_functions(sqlite3* db);

}  // namespace zantrel::store::detail
