#pragma once
/// JSON writers whose bytes must stay stable, one per form the system stores: canonical JSON for
/// digests and journals, canonical JSON with ", " and ": " separators for audit values, the
/// maintenance lock's evidence line, and the indented state-file text.

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvanta::json_text {

/// Canonical JSON: sorted keys at every level, "," and ":" without blanks, every character
/// outside printable ASCII as a \u escape of four lowercase hexadecimal digits.
std::string canonical(const nlohmann::json& value);
std::string canonical(const nlohmann::ordered_json& value);

/// Compact JSON as received: members in their order, "," and ":" without blanks, characters
/// outside ASCII as themselves in UTF-8 (only quotes, backslashes and control characters are
/// escaped). The form of saved planning states.
std::string compact(const nlohmann::ordered_json& value);

/// Canonical JSON with ", " and ": " separators, on one line: sorted keys at every level, ASCII
/// only (\b \f \n \r \t as short escapes, everything else outside printable ASCII as \u
/// escapes). The form of audit values.
std::string canonical_spaced(const nlohmann::json& value);

/// Compact canonical JSON with short escapes: sorted keys at every level, "," and ":" without
/// blanks, \b \f \n \r \t as short escapes and everything else outside printable ASCII (U+007F
/// included) as \u escapes of four lowercase hexadecimal digits, surrogate pairs beyond U+FFFF.
/// The form of evidence fingerprints.
std::string canonical_short_escapes(const nlohmann::json& value);

/// The maintenance lock's evidence: canonical JSON with ", " and ": " separators and a final
/// line feed, so outside scripts read the same line whichever process wrote it.
std::string evidence_line(const nlohmann::json& value);

/// The state-file text: indent 2, sorted keys at every level, "," at line ends and ": " after
/// keys, ASCII only as in canonical_spaced, and a final line feed.
std::string state_file(const nlohmann::json& value);

}  // namespace quorvanta::json_text
