/*
 * Turns the status cards into JSON objects and formats the counts, amounts and times shown with
 * them. Both whole_dollars overloads round to whole dollars with ties going to the even dollar,
 * one from integer cents and one from the digits of a Decimal. Neither shows a minus sign on a
 * result of zero.
 */
#include "insights/status_cards.hpp"

#include <nlohmann/json.hpp>

#include "shell/filters.hpp"

namespace quorvanta::insights {

nlohmann::json HealthCard::to_json() const {
    return {{"key", key},       {"label", label}, {"value", value},
            {"detail", detail}, {"state", state}, {"attention_count", attention_count},
            {"href", href}};
}

nlohmann::json ReadinessCard::to_json() const {
    return {{"key", key},     {"label", label},       {"value", value},       {"detail", detail},
            {"state", state}, {"required", required}, {"endpoint", endpoint}, {"action", action}};
}

nlohmann::json CompletenessCard::to_json() const {
    return {{"key", key},       {"label", label},   {"basis", basis}, {"state", state},
            {"detail", detail}, {"impact", impact}, {"href", href},   {"action", action}};
}

// Adds a plain s for every count but 1, zero included, so it suits just nouns with a regular
// plural.
std::string counted(std::int64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string thousands(std::int64_t value) {
    // Negated as unsigned, because the lowest int64 has no positive counterpart and plain negation
    // would overflow.
    const std::string digits = std::to_string(value < 0 ? 0 - static_cast<std::uint64_t>(value)
                                                        : static_cast<std::uint64_t>(value));
    std::string out = value < 0 ? "-" : "";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with six
        // left and one with three left.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string whole_dollars(std::int64_t cents) {
    const bool negative = cents < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    std::uint64_t dollars = magnitude / 100;
    const std::uint64_t rest = magnitude % 100;
    // 250 cents gives 2 and 350 gives 4, while 251 gives 3.
    if (rest > 50 || (rest == 50 && dollars % 2 == 1)) ++dollars;
    const std::string text = thousands(static_cast<std::int64_t>(dollars));
    return negative && dollars != 0 ? "-" + text : text;
}

std::string whole_dollars(const Decimal& dollars) {
    // Rounded on the exact digits, so that no binary fraction or earlier rounding moves a tie.
    const std::string text = dollars.to_string();
    const bool negative = !text.empty() && text[0] == '-';
    const std::string_view digits = std::string_view(text).substr(negative ? 1 : 0);
    const std::size_t point = digits.find('.');
    std::string whole(digits.substr(0, point));
    if (whole.empty()) whole = "0";
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : digits.substr(point + 1);
    bool up = false;
    if (!fraction.empty() && fraction[0] > '5') up = true;
    if (!fraction.empty() && fraction[0] == '5') {
        // A leading 5 is a tie only if nothing but zeros follows: 2.50 stays 2, 3.50 becomes 4,
        // and 2.501 becomes 3.
        const bool beyond_half = fraction.find_first_not_of('0', 1) != std::string_view::npos;
        up = beyond_half || (whole.back() - '0') % 2 == 1;
    }
    if (up) {
        // Carries through trailing nines: 1299 becomes 1300, while 999 turns to 000 and then gains
        // a leading 1.
        std::size_t i = whole.size();
        while (i > 0 && whole[i - 1] == '9') whole[--i] = '0';
        if (i == 0) {
            whole.insert(whole.begin(), '1');
        } else {
            ++whole[i - 1];
        }
    }
    std::string out;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) out += ',';
        out += whole[i];
    }
    const bool zero = whole.find_first_not_of('0') == std::string::npos;
    return negative && !zero ? "-" + out : out;
}

std::string _display_timestamp(std::string_view value, bool assume_utc) {
    return assume_utc ? filters::utc_datetime(value) : filters::human_datetime(value);
}

}  // namespace quorvanta::insights
