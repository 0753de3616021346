#pragma once
/// Reading a statement-history export: JSON in UTF-8, UTF-16 or UTF-32 holding the format tag
/// and up to 120 statements.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/statements/statement_record.hpp"

namespace quorvanta::ledger {

/*
** JSON text as UTF-8: the encoding is told by a byte-order mark (UTF-32 before UTF-16 before
** UTF-8), else by where the first four bytes hold zero bytes (JSON text starts with an ASCII
** character); the mark is dropped. std::nullopt when the bytes are not valid in that encoding.
*/
std::optional<std::string> json_text_as_utf8(std::string_view bytes);

/*
** The statements of a history export, normalised, without file name and digest. Throws
** ValidationError "The statement history JSON is invalid.", "Choose a Quorvanta statement
** history export, not a transaction export.", "A history export must contain between 1 and 120
** statements." or a statement's normalize_statement sentence.
*/
std::vector<Statement> parse_history_json(std::string_view bytes);

}  // namespace quorvanta::ledger
