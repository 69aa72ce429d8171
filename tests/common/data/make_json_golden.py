#!/usr/bin/python3
# Writes the JSON golden files with the reference json module:
#   json_doc.compact.json      json.dumps(doc)   (NaN and Infinity literals: the stored form)
#   json_doc.compact_std.json  json.dumps(std)
#   json_doc.pretty.json       json.dumps(std, indent=2, ensure_ascii=False)
#   json_doc.pretty_ascii.json json.dumps(std, indent=2)
#   json_doc.answer.json       json.dumps(std, ensure_ascii=False, separators=(",", ":"))
# where std is doc with every NaN and infinity as None (standard JSON).
# Run once with /usr/bin/python3 from this folder; the outputs are committed.
import json
import math

doc = {
    "plates": ["ABC123", "\uc11c\uc6b812\uac003456", "\u00dcn\u00efcode", ""],
    "conf": [87.0, 0.125, 1e-05, 1e16, 0.1 + 0.2, -0.0, 123456789.0, 1.5e-7,
             float("nan"), float("inf"), -float("inf")],
    "ints": [0, -3, 12, 9223372036854775807, -9223372036854775808, 18446744073709551615],
    "t": True, "f": False, "z": None,
    "esc": "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\u0080\u2028",
    "emoji": "\U0001F600",
    "empty_l": [], "empty_o": {},
    "nested": {"a": [1, {"b": [], "c": {"d": [[]]}}], "\u00e9t\u00e9": "x"},
    "dup_order": {"z": 1, "a": 2, "m": 3},
}


def standard(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [standard(v) for v in value]
    if isinstance(value, dict):
        return {k: standard(v) for k, v in value.items()}
    return value


std = standard(doc)

with open("json_doc.compact.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(doc))
with open("json_doc.compact_std.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(std))
with open("json_doc.pretty.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(std, indent=2, ensure_ascii=False))
with open("json_doc.pretty_ascii.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(std, indent=2))
with open("json_doc.answer.json", "w", encoding="utf-8", newline="") as f:
    f.write(json.dumps(std, ensure_ascii=False, separators=(",", ":")))
