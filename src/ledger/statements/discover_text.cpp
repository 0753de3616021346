#include "ledger/statements/discover_text.hpp"

#include <set>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

constexpr const char* AMBIGUOUS_BALANCE =
    "A statement balance is ambiguous or negative. Use the statement summary export.";

// Blanks, tabs and no-break spaces; line breaks are kept, since balances end at them.
std::string collapse_blanks(std::string_view text) {
    static const Regex blanks(R"([ \t\x{A0}]+)");
    return blanks.replace(text, " ");
}

std::string two_digits(const std::string& digits) {
    return digits.size() == 1 ? "0" + digits : digits;
}

// The one statement period the text names, as ISO start and end texts (not yet checked as
// dates). Month and day may have one or two digits.
std::pair<std::string, std::string> statement_period(std::string_view text) {
    static const Regex period(
        R"((?:opening/closing date|statement period|statement dates|billing period) *:? *)"
        R"(([0-9]{1,2})/([0-9]{1,2})/([0-9]{4}) *[-\x{2013}] *)"
        R"(([0-9]{1,2})/([0-9]{1,2})/([0-9]{4})(?![0-9]))",
        Regex::IGNORECASE);
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& m : period.find_all(text)) {
        pairs.emplace(m.str(3) + "-" + two_digits(m.str(1)) + "-" + two_digits(m.str(2)),
                      m.str(6) + "-" + two_digits(m.str(4)) + "-" + two_digits(m.str(5)));
    }
    if (pairs.size() != 1) {
        throw ValidationError(
            "Could not identify one explicit statement period. Use a separate PDF per statement "
            "or the Discover helper.");
    }
    return *pairs.begin();
}

// The card's last four digits when the text names one, "" when it names none.
std::string account_suffix(std::string_view text) {
    static const Regex suffix(
        R"((?:account|card) (?:number )?(?:ending (?:in )?|[xX*]+ *)([0-9]{4})\b)",
        Regex::IGNORECASE);
    std::set<std::string> found;
    for (const auto& m : suffix.find_all(text)) found.insert(m.str(1));
    if (found.size() > 1) {
        throw ValidationError(
            "This document appears to contain multiple accounts. Split it by account first.");
    }
    return found.empty() ? "" : *found.begin();
}

/*
** The balance printed after a label. A credit balance ("$12.34 CR") is refused before any value
** is read; then every value after the label must be a valid balance and all must agree.
*/
std::int64_t labelled_balance(std::string_view text, const Regex& credit, const Regex& value,
                              const char* what) {
    if (credit.contains(text)) {
        throw ValidationError(
            "Credit balances are not supported yet. Review this statement manually.");
    }
    std::set<std::int64_t> values;
    for (const auto& m : value.find_all(text)) values.insert(statement_money_cents(m.str(1)));
    if (values.size() != 1) {
        throw ValidationError(std::string("Could not identify one unambiguous ") + what + ".");
    }
    return *values.begin();
}

}  // namespace

std::int64_t statement_money_cents(std::string_view printed) {
    std::string bare;
    for (const char c : text::trim(printed)) {
        if (c != '$' && c != ',' && c != ' ') bare += c;
    }
    const auto dot = bare.find('.');
    const bool well_formed = dot != std::string::npos && dot > 0 && bare.size() == dot + 3 &&
                             bare.find_first_not_of("0123456789.") == std::string::npos &&
                             bare.find('.', dot + 1) == std::string::npos;
    if (!well_formed) throw ValidationError(AMBIGUOUS_BALANCE);
    const std::string digits = bare.substr(0, dot) + bare.substr(dot + 1);
    const auto first = digits.find_first_not_of('0');
    // Thirteen significant digits already pass the largest balance.
    if (first != std::string::npos && digits.size() - first > 13) {
        throw ValidationError(
            "Balances must be nonnegative integer cents; credit balances are not supported yet.");
    }
    const std::int64_t cents = first == std::string::npos ? 0 : std::stoll(digits.substr(first));
    if (cents > MAX_BALANCE_CENTS) {
        throw ValidationError(
            "Balances must be nonnegative integer cents; credit balances are not supported yet.");
    }
    return cents;
}

/*
** The checks run in a fixed order over the text with its blanks collapsed; the result goes
** through the same normalisation as a statement from a history export.
*/
Statement parse_discover_text(std::string_view raw) {
    const std::string text = collapse_blanks(raw);
    static const Regex discover(R"(\bdiscover\b)", Regex::IGNORECASE);
    if (!discover.contains(text)) {
        throw ValidationError(
            "PDF/text statement extraction currently supports Discover card statements.");
    }
    const auto [start, end] = statement_period(text);
    const std::string last4 = account_suffix(text);

    // A value is the shortest run of money characters that a line break, a letter or the end
    // of the text follows.
    static const Regex previous_credit(R"(previous balance *:? *\$? *[0-9,.]+ *cr\b)",
                                       Regex::IGNORECASE);
    static const Regex previous_value(
        R"(previous balance *:?([-+$(),.0-9\s]*?)(?=[\r\n]|\p{L}|\z))", Regex::IGNORECASE);
    static const Regex new_credit(R"(new balance *:? *\$? *[0-9,.]+ *cr\b)", Regex::IGNORECASE);
    static const Regex new_value(R"(new balance *:?([-+$(),.0-9\s]*?)(?=[\r\n]|\p{L}|\z))",
                                 Regex::IGNORECASE);
    const std::int64_t opening =
        labelled_balance(text, previous_credit, previous_value, "previous balance");
    const std::int64_t closing = labelled_balance(text, new_credit, new_value, "new balance");

    return normalize_statement({{"period_start", start},
                                {"period_end", end},
                                {"opening_balance_cents", opening},
                                {"closing_balance_cents", closing},
                                {"institution", "Discover"},
                                {"balance_side", "liability"},
                                {"currency", "USD"},
                                {"account_last4", last4}});
}

}  // namespace quorvanta::ledger
