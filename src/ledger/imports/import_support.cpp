/*
 * Gives callers dates as plain day counts, cuts source and description texts down to what they
 * need, and keeps SQLite's file mapping off for the life of a guard object.
 */
#include "ledger/imports/import_support.hpp"

#include <chrono>
#include <stdexcept>

#include "core/dates.hpp"

namespace quorvanta::ledger::import_detail {

std::int64_t day_number(std::string_view date) {
    const auto day = dates::parse(date);
    if (!day) throw std::invalid_argument("not a YYYY-MM-DD date: " + std::string(date));
    return day->time_since_epoch().count();
}

std::string date_of_day(std::int64_t day) {
    return dates::format(std::chrono::sys_days{std::chrono::days{day}});
}

std::string institution_key_of(std::string_view source) {
    return std::string(source.substr(0, source.find(':')));
}

std::string_view description_text(std::string_view raw_description, std::string_view merchant) {
    return raw_description.empty() ? merchant : raw_description;
}

// The initialiser reads the current size before the body sets zero; the other way round the
// destructor would restore zero.
NoMapping::NoMapping(Db& db) : db_(db), before_(db.scalar("PRAGMA mmap_size").as_int()) { set(0); }

NoMapping::~NoMapping() { set(before_); }

void NoMapping::set(std::int64_t value) {
    const std::string pragma = "PRAGMA mmap_size = " + std::to_string(value);  // ours
    // The result is ignored because the destructor comes through here too and must not throw.
    sqlite3_exec(db_.handle(), pragma.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace quorvanta::ledger::import_detail
