#pragma once
/// The OFX and QFX statement reader (OFX 1.x SGML and 2.x XML).

#include <string_view>

#include "ledger/importers/importers.hpp"

namespace quorvanta::ledger {

/*
** Reads an OFX 1.x (SGML) or 2.x (XML) statement (.ofx, .qfx, .qbo). Throws ValidationError
** "The QFX/OFX file contains no statement transactions." or "The QFX/OFX file has no importable
** transactions. {detail}".
*/
ParseResult parse_ofx(std::string_view data, std::string_view file_name = "statement.qfx",
                      std::string_view institution = "", std::string_view account_label = "");

}  // namespace quorvanta::ledger
