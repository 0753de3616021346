#pragma once
/// A tolerant reader of OFX tags, for both the SGML form (elements without closing tags) and the
/// XML form of the format.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::ledger {

/// One opening tag: where its "<" stands and where the text after its ">" begins.
struct OfxTag {
    std::size_t start = 0;
    std::size_t content = 0;
    bool self_closing = false;
};

/// The next opening tag `<NAME ...>` (name without regard to ASCII case, attributes allowed) at
/// or after `from`; a longer name that merely starts with NAME does not count.
std::optional<OfxTag> find_open_tag(std::string_view text, std::string_view name,
                                    std::size_t from = 0);

/// Every opening tag of this name, in order.
std::vector<OfxTag> find_open_tags(std::string_view text, std::string_view name);

/// Positions of every closing tag `</NAME>` of this name, in order.
std::vector<std::size_t> find_close_tags(std::string_view text, std::string_view name);

/*
** The value of the first opening tag of this name that is followed by a value: the text after the
** tag, leading white space (line breaks included) skipped, up to the next "<" or line break, with
** character references decoded, control characters dropped and trimmed. A CDATA section in it
** (OFX 2) is text as it stands. Tags with nothing before the next "<" are passed over.
** std::nullopt when no tag has a value.
*/
std::optional<std::string> ofx_tag_value(std::string_view text, std::string_view name);

/// The text of an element from `at`: runs of text (character references decoded) and CDATA
/// sections (as they stand), up to the first other "<" or a line break outside CDATA.
std::string element_text(std::string_view text, std::size_t at);

/// Decodes HTML character references (named ones common in bank files, decimal and hex).
std::string decode_character_references(std::string_view text);

}  // namespace quorvanta::ledger
