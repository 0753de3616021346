#pragma once
/// The generic bank CSV reader.

#include <string_view>

#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

/*
** Reads a generic bank CSV. Throws ValidationError "CSV requires date, merchant/payee/description,
** and amount (or debit/credit) columns." when no header is found in the first 50 records; row
** problems become warnings.
*/
ParseResult parse_csv(std::string_view data, std::string_view file_name = "transactions.csv",
                      std::string_view institution = "", std::string_view account_label = "");

}  // namespace quorvanta::ledger
