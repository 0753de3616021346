#pragma once
/// The import journal as text: the canonical JSON form it is stored in, checked and read in
/// place without building the whole document.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::ledger::undo_detail {

/*
** True when `text` is exactly what the canonical JSON writer makes of the value it holds:
** no blanks, keys sorted and unique, printable ASCII with \u escapes (lowercase) for the rest,
** integers as digits and other numbers in their shortest form.
*/
bool is_canonical_json(std::string_view text);

/// The end of the JSON value that starts at `at` in canonical text.
std::size_t skip_value(std::string_view text, std::size_t at);

/// The end of the JSON string whose opening quote is at `at` in canonical text.
std::size_t skip_string(std::string_view text, std::size_t at);

/*
** Walks the members of the canonical object that starts at `at`: `on_member(raw_key, value_at)`
** gets each key as written (see decode_key) and where its value starts, and returns where the
** value ends. Returns the end of the object.
*/
template <class OnMember>
std::size_t walk_object(std::string_view text, std::size_t at, OnMember&& on_member) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '}') return i + 1;
    while (i < text.size()) {
        const std::size_t key_end = skip_string(text, i);
        const std::size_t value_end =
            on_member(text.substr(i + 1, key_end - i - 2), std::size_t{key_end + 1});
        if (value_end >= text.size() || text[value_end] == '}') return value_end + 1;
        i = value_end + 1;
    }
    return text.size();
}

/// The text of the member `name` of a canonical object, if it has one.
std::optional<std::string_view> member(std::string_view object, std::string_view name);

/// A canonical JSON value read as a value (strings and whole numbers without the parser).
nlohmann::json scalar_json(std::string_view value);

/// A key of a canonical object, decoded.
std::string decode_key(std::string_view raw);

/// A journaled row: its row key as written and its text.
struct JournalRow {
    std::string_view raw_key;
    std::string_view row;
};

/// An updated row: its row key as written and both whole rows.
struct JournalUpdate {
    std::string_view raw_key;
    std::string_view before;
    std::string_view after;
};

/// One table entry of a journal, its rows in stored (key) order.
struct JournalTable {
    std::string name;
    std::vector<std::string> primary_key;
    std::vector<JournalRow> inserted;
    std::vector<JournalUpdate> updated;
    std::vector<JournalRow> deleted;
};

/*
** A journal read from canonical text held elsewhere; its row texts point into that text. Tables
** are in stored (alphabetical) order.
*/
struct Journal {
    std::string_view text;
    std::vector<JournalTable> tables;

    const JournalTable* table(std::string_view name) const;
};

/*
** Reads a journal's tables from its canonical text in one pass. Throws ImportUndoError "That
** import rollback journal version is unsupported." when the text is no journal of version 1, and
** "That import rollback journal is invalid." when its tables are malformed.
*/
void read_journal(Journal& journal);

}  // namespace quorvanta::ledger::undo_detail
