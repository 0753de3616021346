#pragma once
/// How the snapshot turns stored rows into its records: columns in query order, values as stored,
/// notes cut, and an evidence identifier on every record.

#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::insights {

/// Characters of a note (or any free text) a snapshot record keeps.
inline constexpr std::size_t NOTE_LENGTH = 500;

/// One stored value as snapshot JSON: NULL as null, numbers as numbers, text as UTF-8 text.
nlohmann::ordered_json context_value(const Value& value);

/*
** A record of `row`'s columns in query order; the columns named in `cut` are cut to 500
** characters; `source` (when not empty) is added as the member `source`.
*/
nlohmann::ordered_json context_record(const Row& row, std::string_view source = "",
                                      std::initializer_list<std::string_view> cut = {});

/// The records of `sql`, each with the source `source_of(row)` and the columns `cut` cut.
nlohmann::ordered_json context_records(Db& db, std::string_view sql, const Params& params,
                                       const std::function<std::string(const Row&)>& source_of,
                                       std::initializer_list<std::string_view> cut = {});

/// The legacy planning inputs and the saved calculator scenarios of the snapshot.
nlohmann::ordered_json planning_inputs(Db& db);
nlohmann::ordered_json planning_scenarios(Db& db);

}  // namespace quorvanta::insights
