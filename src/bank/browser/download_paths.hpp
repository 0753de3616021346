#pragma once
/// The safety rules of a recorded download path: the form of a recorded action, the word lists
/// that admit or refuse a control, strict and legacy validation, the live re-check before each
/// replayed step, the decoding of a saved path and the navigation guard. Pure functions: nothing
/// here reads the database, logs or stores anything.

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::bank {

/// Most actions a saved path may hold.
inline constexpr std::size_t MAX_RECORDED_ACTIONS = 100;
/// Longest selector, in characters, after trimming.
inline constexpr std::size_t MAX_SELECTOR_LENGTH = 500;
/// Longest label or chosen text, in characters, after cleaning.
inline constexpr std::size_t MAX_LABEL_LENGTH = 180;
/// Longest fingerprint role or type, in characters.
inline constexpr std::size_t MAX_FINGERPRINT_FIELD_LENGTH = 40;

/// Element tags that are controls by themselves.
inline constexpr std::array<std::string_view, 4> FINGERPRINT_TAGS = {"a", "input", "button",
                                                                     "select"};
/// Element tags that are controls only with the role `link` or `button`.
inline constexpr std::array<std::string_view, 2> ARIA_CONTROL_TAGS = {"div", "span"};

/// A value as label text: runs of white space made one blank, trimmed, cut to 180 characters.
/// Absent, null, false, zero and empty values are empty text; numbers are their decimal text.
std::string normalized_label(const nlohmann::json& value);

/// The fingerprint {tag, role, type} of an object (tag trimmed and lower-cased; role and type
/// trimmed, lower-cased and cut to 40 characters) when it names a supported control; none for
/// anything else, a value that is not an object included.
std::optional<nlohmann::json> clean_fingerprint(const nlohmann::json& value);

/*
** Checks one recorded action and returns it cleaned: {kind, selector, label, fingerprint when
** valid, selected_text for a select when not empty}. With `allow_legacy`, an action saved
** without a label or a valid fingerprint is accepted without the export check. Throws
** ValidationError with the refusal's sentence (naming the label where the sentence does).
*/
nlohmann::json validate_recorded_action(const nlohmann::json& action, bool allow_legacy = false);

/*
** Checks a saved action against the control found on the page at replay time
** ({label, fingerprint, selected_text}) and returns the cleaned saved action. The saved action
** must pass strictly, the live control must carry the same fingerprint and the same label
** (ignoring letter case), and the live label and choice must still describe an export. Throws
** ValidationError with the refusal's sentence.
*/
nlohmann::json validate_live_recorded_action(const nlohmann::json& action,
                                             const nlohmann::json& live_control);

/*
** The saved path `macro_json` as a list of cleaned actions (legacy actions allowed); an empty
** text is an empty list. Throws ValidationError "The saved sync path is corrupted." for text
** that is not JSON, "The saved sync path is invalid or too long." for a value that is not a
** list of at most 100 elements, or the first action's refusal.
*/
nlohmann::json decode_macro(std::string_view text);

/// True when the saved path cannot be decoded or any of its actions fails the strict check;
/// false for an empty path. Never throws.
bool macro_requires_recalibration(std::string_view text) noexcept;

/*
** The navigation guard: true for `about:`, `chrome:` and `chrome-extension:` addresses, and for
** `https` addresses whose host (lower-cased, without a trailing dot) is an allowed domain or a
** sub-domain of one. Addresses holding a backslash, a control character, white space or user
** information are refused before the host is read. Never throws.
*/
bool is_allowed_url(std::string_view url, const std::vector<std::string>& allowed_domains) noexcept;

}  // namespace quorvanta::bank
