/*
 * Turns a raw JSON value into a checked Statement, and carries Statements to and from the JSON
 * that staging keeps. Normalising stops at the first failed check, so a returned Statement has
 * passed them all; its file name and digest are still empty. The writer and the reader are a pair
 * and must agree on member names and on leaving out an unset summary change. Reading back tests
 * presence and type only; it does not repeat the checks on dates, ranges or totals.
 */
#include "ledger/statements/statement_record.hpp"

#include <chrono>
#include <string_view>

#include "core/clock.hpp"
#include "core/dates.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

using nlohmann::json;

constexpr std::size_t MAX_INSTITUTION_CHARACTERS = 80;

// A JSON integer written without fraction or exponent (booleans are not numbers here) whose
// value lies within the bound; std::nullopt for anything else.
std::optional<std::int64_t> whole_json_number(const json& value, std::int64_t lowest,
                                              std::int64_t highest) {
    // The unsigned case comes first because is_number_integer is also true for unsigned values,
    // and a number above the signed maximum would wrap if read as int64. The highest bound must
    // not be negative, or its cast to unsigned would let nearly everything through.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(highest)) return std::nullopt;
        const auto signed_number = static_cast<std::int64_t>(number);
        if (signed_number < lowest) return std::nullopt;
        return signed_number;
    }
    // Negative numbers from parsed text arrive here, since the parser stores nonnegative integers
    // as unsigned.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest) return std::nullopt;
        return number;
    }
    return std::nullopt;
}

// The pointer refers into the object and lives no longer than it. A null pointer means the key is
// absent; a key holding JSON null gives a real pointer, so an optional member set to null is
// refused, not skipped.
const json* member(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The day of a date member, after the form and the year are checked.
std::chrono::sys_days statement_day(const json& object, const char* key) {
    const json* value = member(object, key);
    std::optional<std::chrono::sys_days> day;
    if (value && value->is_string()) day = dates::parse(value->get_ref<const std::string&>());
    // A missing member, a value that is not a string and an unreadable date all end in this one
    // message.
    if (!day) throw ValidationError("Statement dates must use YYYY-MM-DD.");
    if (std::chrono::year_month_day{*day}.year() < std::chrono::year{1900}) {
        throw ValidationError("Choose a statement date in 1900 or later.");
    }
    return *day;
}

// Accepts a null pointer, so an absent member fails just like a wrong one. The match is exact:
// "usd" is not "USD".
bool is_text(const json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Zero is allowed. The bound holds for assets and liabilities alike, because both are stored as
// magnitudes and the side gives the meaning.
std::int64_t balance(const json& object, const char* key) {
    const json* value = member(object, key);
    const auto cents = value ? whole_json_number(*value, 0, MAX_BALANCE_CENTS) : std::nullopt;
    if (!cents) {
        throw ValidationError(
            "Balances must be nonnegative integer cents; credit balances are not supported yet.");
    }
    return *cents;
}

bool is_four_digits(const std::string& text) {
    if (text.size() != 4) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

Statement normalize_statement(const json& raw) {
    if (!raw.is_object()) throw ValidationError("Each statement must be an object.");
    Statement out;

    const auto start = statement_day(raw, "period_start");
    const auto end = statement_day(raw, "period_end");
    const auto today = dates::parse(clock::local_date(clock::now()));
    // The difference leaves out the first day: 2024-01-01 to 2024-01-31 gives 30. The limit of 62
    // therefore allows 63 days counted with both ends, and 0 is a period of one day. A period
    // ending today passes.
    const auto length = (end - start).count();
    if (length < 0 || length > MAX_PERIOD_DAYS || (today && end > *today)) {
        throw ValidationError("Import completed statement periods of at most 63 days.");
    }
    // The text is written anew from the parsed days, so both dates have the single form that the
    // preview's string comparisons depend on.
    out.period_start = dates::format(start);
    out.period_end = dates::format(end);

    const json* side = member(raw, "balance_side");
    // A missing side fails is_text, so the dereference after this check is reached only with one
    // of the two accepted words. The currency is not copied, as the Statement already defaults to
    // USD.
    if (!is_text(member(raw, "currency"), "USD") ||
        !(is_text(side, "asset") || is_text(side, "liability"))) {
        throw ValidationError(
            "Statements must specify USD and an asset or liability balance side.");
    }
    out.balance_side = side->get<std::string>();

    const json* institution = member(raw, "institution");
    if (institution && institution->is_string()) {
        out.institution = text::trim(institution->get_ref<const std::string&>());
    }
    // A missing name, one that is not a string and one of blanks only all leave the text empty and
    // fail here, as does a name over the limit after trimming.
    if (out.institution.empty() || text::length(out.institution) > MAX_INSTITUTION_CHARACTERS) {
        throw ValidationError("A statement institution is required.");
    }

    // An absent suffix and an empty one end the same way, with account_last4 empty.
    if (const json* suffix = member(raw, "account_last4")) {
        if (!suffix->is_string() || !(suffix->get_ref<const std::string&>().empty() ||
                                      is_four_digits(suffix->get_ref<const std::string&>()))) {
            throw ValidationError("The optional account suffix must be four digits.");
        }
        out.account_last4 = suffix->get<std::string>();
    }

    out.opening_balance_cents = balance(raw, "opening_balance_cents");
    out.closing_balance_cents = balance(raw, "closing_balance_cents");

    if (const json* change = member(raw, "summary_change_cents")) {
        const auto cents = whole_json_number(*change, -MAX_BALANCE_CENTS, MAX_BALANCE_CENTS);
        if (!cents) throw ValidationError("The statement summary activity is invalid.");
        // The change is signed in terms of the balance magnitude, whatever the side: 50000 with a
        // change of -12000 must close at 38000. The bounds on both terms keep the sum far inside
        // 64 bits.
        if (out.opening_balance_cents + *cents != out.closing_balance_cents) {
            throw ValidationError(
                "The statement summary totals do not add up to its closing balance.");
        }
        out.summary_change_cents = *cents;
    }
    return out;
}

nlohmann::ordered_json statement_json(const Statement& s) {
    nlohmann::ordered_json out = {{"period_start", s.period_start},
                                  {"period_end", s.period_end},
                                  {"opening_balance_cents", s.opening_balance_cents},
                                  {"closing_balance_cents", s.closing_balance_cents},
                                  {"institution", s.institution},
                                  {"balance_side", s.balance_side},
                                  {"currency", s.currency},
                                  {"account_last4", s.account_last4}};
    // Left out when unset, not written as null: the reader tests only whether the key exists and
    // would throw on converting null to an integer.
    if (s.summary_change_cents) out["summary_change_cents"] = *s.summary_change_cents;
    out["filename"] = s.filename;
    out["file_sha256"] = s.file_sha256;
    return out;
}

Statement statement_from_json(const json& value) {
    Statement s;
    // Uses at() because it throws on a missing key, while operator[] on a const object requires
    // the key to exist.
    s.period_start = value.at("period_start").get<std::string>();
    s.period_end = value.at("period_end").get<std::string>();
    s.opening_balance_cents = value.at("opening_balance_cents").get<std::int64_t>();
    s.closing_balance_cents = value.at("closing_balance_cents").get<std::int64_t>();
    s.institution = value.at("institution").get<std::string>();
    s.balance_side = value.at("balance_side").get<std::string>();
    s.currency = value.at("currency").get<std::string>();
    s.account_last4 = value.at("account_last4").get<std::string>();
    if (value.contains("summary_change_cents")) {
        s.summary_change_cents = value.at("summary_change_cents").get<std::int64_t>();
    }
    s.filename = value.at("filename").get<std::string>();
    s.file_sha256 = value.at("file_sha256").get<std::string>();
    return s;
}

}  // namespace quorvanta::ledger
