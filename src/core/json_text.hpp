#pragma once
/// JSON writers whose bytes must stay stable: canonical JSON for digests, and the layouts of
/// Python's json.dumps that audit rows, lock evidence lines and state files are written in.

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace quorvanta::json_text {

/// Digest form: sorted keys at every level, no blanks, only printable ASCII (\u escapes).
std::string canonical(const nlohmann::json& value);
std::string canonical(const nlohmann::ordered_json& value);

/// One line with ", " and ": " separators, like Python's json.dumps(value, sort_keys=...,
/// ensure_ascii=...).
std::string python_dumps(const nlohmann::json& value, bool sort_keys, bool ensure_ascii);
std::string python_dumps(const nlohmann::ordered_json& value, bool sort_keys, bool ensure_ascii);

/// State-file layout, like json.dumps(value, indent=2, sort_keys=True, ensure_ascii=...);
/// no final newline (the file writer adds it).
std::string dumps_indent2_sorted(const nlohmann::json& value, bool ensure_ascii = true);
std::string dumps_indent2_sorted(const nlohmann::ordered_json& value, bool ensure_ascii = true);

/// Python's repr of a float: the shortest text that reads back to the same value ("1.0",
/// "0.0001", "1e-05", "1e+16", "nan", "inf", "-inf").
std::string python_float_repr(double value);

}  // namespace quorvanta::json_text
