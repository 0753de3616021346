#pragma once
/// The reader of Venmo's monthly statement CSV.

#include <string_view>

#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

/*
** Reads a Venmo monthly statement CSV. Throws ValidationError "Venmo CSV requires the statement
** activity columns ID, Datetime, Type, Status, and Amount (total)." without the activity header.
*/
ParseResult parse_venmo_csv(std::string_view data,
                            std::string_view file_name = "venmo-statement.csv",
                            std::string_view account_label = "");

}  // namespace quorvanta::ledger
