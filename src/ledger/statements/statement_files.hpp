#pragma once
/// Reading one uploaded statement file, whichever kind it is: a history export (.json), a
/// Discover statement PDF (.pdf) or its text (.txt).

#include <string_view>
#include <vector>

#include "ledger/statements/statement_record.hpp"

namespace quorvanta::ledger {

/*
** The normalised statements of one file, each with the file's name and the SHA-256 of its
** bytes. The kind is the file name's suffix. Throws ValidationError "Choose a nonempty statement
** file no larger than 10 MB.", "Statement text must be UTF-8.", "Choose Discover PDF/text
** statements or a Quorvanta history JSON export. Transaction CSVs do not contain statement
** balances." or a sentence of the reader of that kind.
*/
std::vector<Statement> parse_statement_file(std::string_view filename, std::string_view content);

}  // namespace quorvanta::ledger
