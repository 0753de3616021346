/*
 * Turns loosely shaped JSON into checked values: a wrong type, a missing member or an unreadable
 * number comes out as none, empty text, null or 0 instead of an exception. The readers are made to
 * be chained, so what member_of returns, null included, can go straight into whole_number,
 * member_text or clamped_confidence. They keep no changing state; clear_split alone modifies its
 * argument.
 */
#include "receipts/analysis/draft_members.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace quorvanta::receipts {

namespace {

bool is_word_character(char32_t c) { return c == U'_' || u_isalnum(static_cast<UChar32>(c)) != 0; }

}  // namespace

std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        // Above INT64_MAX the conversion to a signed value would come out negative, so such a
        // number counts as none.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // Below 9.0e15 a double holds whole numbers exactly, so the cast loses nothing: 12.0 gives
        // 12, while 12.5 gives none.
        if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9.0e15) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

std::string member_text(const nlohmann::json& value, std::size_t limit) {
    if (!value.is_string()) return "";
    return text::cut(text::trim(value.get<std::string>()), limit);
}

const nlohmann::json& member_of(const nlohmann::json& object, const char* name) {
    // Static because the function returns a reference, which must outlive the call; a found
    // member's reference lasts only as long as the object it came from.
    static const nlohmann::json none = nullptr;
    if (!object.is_object()) return none;
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

double clamped_confidence(const nlohmann::json& value) {
    double number = 0;
    if (value.is_number()) {
        number = value.get<double>();
    } else if (value.is_string()) {
        try {
            std::size_t used = 0;
            const std::string spelled = text::trim(value.get<std::string>());
            number = std::stod(spelled, &used);
            // stod stops at the first character it can't read: "0.9x" uses 3 of 4 characters and
            // so counts as 0.
            if (used != spelled.size()) number = 0;
        } catch (const std::exception&) {
            number = 0;
        }
    }
    // Has to come before the clamp, which would turn infinity into 1 and let NaN through.
    if (!std::isfinite(number)) return 0;
    return std::clamp(number, 0.0, 1.0);
}

std::optional<std::string> listed_category(const std::vector<std::string>& categories,
                                           std::string_view name) {
    const std::string wanted = text::casefold(text::trim(name));
    if (wanted.empty()) return std::nullopt;
    for (const std::string& category : categories) {
        if (text::casefold(category) == wanted) return category;
    }
    return std::nullopt;
}

bool contains_whole_word(std::string_view text_value, std::string_view word) {
    const std::u32string haystack = text::to_u32(text::casefold(text_value));
    const std::u32string needle = text::to_u32(text::casefold(word));
    if (needle.empty()) return false;
    // Keeps searching after a hit inside a longer word: for "ann" in "joann, ann" the hit at 2
    // fails on the "o" before it, and the one at 7 passes.
    for (std::size_t at = haystack.find(needle); at != std::u32string::npos;
         at = haystack.find(needle, at + 1)) {
        const bool clear_before = at == 0 || !is_word_character(haystack[at - 1]);
        const std::size_t end = at + needle.size();
        const bool clear_after = end == haystack.size() || !is_word_character(haystack[end]);
        if (clear_before && clear_after) return true;
    }
    return false;
}

std::optional<std::int64_t> item_position(const nlohmann::json& value) {
    const auto position = whole_number(value);
    if (!position || *position < 0 || *position > 299) return std::nullopt;
    return position;
}

void clear_split(nlohmann::json& draft, bool keep_source) {
    draft["suggested_splits"] = nlohmann::json::array();
    draft["split_confidence"] = 0;
    draft["split_reason"] = "";
    if (!keep_source) draft["split_source"] = "";
}

}  // namespace quorvanta::receipts
