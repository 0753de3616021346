#include "ledger/matching/source_identity.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quorvanta::ledger {

namespace {

constexpr std::size_t REFERENCE_MIN_LENGTH = 8;

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_reference(std::string_view word) {
    return word.size() >= REFERENCE_MIN_LENGTH &&
           std::any_of(word.begin(), word.end(), is_upper_letter) &&
           std::any_of(word.begin(), word.end(), is_digit);
}

}  // namespace

/*
** Upper-cases the description and keeps its runs of A-Z and 0-9, joined by single blanks.
** Pure.
*/
std::string source_description_identity(std::optional<std::string_view> text) {
    if (!text) return {};
    const std::string upper = text::upper(*text);
    std::string identity;
    std::size_t i = 0;
    while (i < upper.size()) {
        while (i < upper.size() && !is_upper_letter(upper[i]) && !is_digit(upper[i])) ++i;
        const std::size_t start = i;
        while (i < upper.size() && (is_upper_letter(upper[i]) || is_digit(upper[i]))) ++i;
        if (i == start) break;
        if (!identity.empty()) identity += ' ';
        identity.append(upper, start, i - start);
    }
    return identity;
}

/*
** The description identity, kept only when a word of it mixes letters and digits over at least
** eight characters. Digit-only words never count: phone and card numbers repeat across
** unrelated charges. Pure.
*/
std::string source_reference_identity(std::optional<std::string_view> text) {
    std::string identity = source_description_identity(text);
    std::size_t i = 0;
    while (i < identity.size()) {
        const std::size_t end = std::min(identity.find(' ', i), identity.size());
        if (is_reference(std::string_view(identity).substr(i, end - i))) return identity;
        i = end + 1;
    }
    return {};
}

}  // namespace quorvanta::ledger
