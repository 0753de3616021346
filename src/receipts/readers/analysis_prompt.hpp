#pragma once
/// The reading instructions that every AI reader sends with a receipt, and the filling of their
/// placeholders with the file name and the caller's hints as escaped JSON.

#include <cstddef>
#include <string>
#include <string_view>

#include "receipts/readers/receipt_analyzer.hpp"

namespace quorvanta::receipts {

/// The owner note reaches a reader cut to this many characters.
inline constexpr std::size_t MAX_PROMPT_NOTE_LENGTH = 2000;

/// The reading instructions, ending with the placeholders {filename}, {categories},
/// {person_categories} and {notes} on their own lines and a line break.
extern const std::string_view ANALYSIS_PROMPT;

/// How the owner note is cut: the Codex and Claude readers trim it first, the Ollama reader not.
enum class NoteCut { trimmed, untrimmed };

/*
** ANALYSIS_PROMPT filled in: `filename` as given; the categories as a JSON array, the person
** categories as a JSON object and the note (cut to MAX_PROMPT_NOTE_LENGTH characters) as a JSON
** string, all with non-ASCII characters escaped; absent hints are an empty array, object or text.
*/
std::string analysis_prompt(std::string_view filename, const ReaderHints& hints, NoteCut cut);

}  // namespace quorvanta::receipts
