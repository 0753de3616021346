#pragma once
/// The reader of the legacy monthly expense workbook.

#include <string_view>

#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

/*
** Reads the legacy monthly expense workbook (.xlsx, .xlsm): the sheets titled YYYY-MM, expenses in
** columns A to E and income in G to I. Throws ValidationError when the bytes are not a readable
** workbook or a member is larger than the reader accepts.
*/
ParseResult parse_legacy_workbook(std::string_view data,
                                  std::string_view file_name = "expenses.xlsx");

}  // namespace quorvanta::ledger
