#pragma once
/// Pieces the import run and the review resolver share: dates as day numbers, the institution
/// key of a source, the text identities are read from, and the provisional window.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/db.hpp"

namespace quorvanta::ledger::import_detail {

/// Days since 1970-01-01 of a "YYYY-MM-DD" date. Throws std::invalid_argument for anything else.
std::int64_t day_number(std::string_view date);
/// The "YYYY-MM-DD" date of a day number.
std::string date_of_day(std::int64_t day);

/// The institution key of a row: its `source` up to the first ":" (all of it without one).
std::string institution_key_of(std::string_view source);

/// The text statement identities are taken from: the raw description, else the merchant.
std::string_view description_text(std::string_view raw_description, std::string_view merchant);

/// Days either way that a hand-made or receipt-made row may lie from the bank's copy.
inline constexpr int PROVISIONAL_WINDOW_DAYS = 7;

/*
** The connection's file mapping switched off for as long as this lives. An import and its undo
** journal read much of the ledger; read through the mapping, every page touched would stay
** resident in the process, so they read the ordinary way, into the connection's bounded cache.
*/
class NoMapping {
public:
    explicit NoMapping(Db& db);
    /// Puts the earlier mapping size back; a failure would only leave the mapping off.
    ~NoMapping();
    NoMapping(const NoMapping&) = delete;
    NoMapping& operator=(const NoMapping&) = delete;

private:
    void set(std::int64_t value);
    Db& db_;
    const std::int64_t before_;
};

}  // namespace quorvanta::ledger::import_detail
