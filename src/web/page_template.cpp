/*
 * Parses Mustache-style templates into a flat list of nodes and renders that list against a stack
 * of JSON contexts. The constructor does all the parsing of a source and throws std::runtime_error
 * when its tags are malformed. Rendering walks index ranges of the list: a section recurses into
 * its own range with its value pushed on the stack, and a partial renders its own nodes with the
 * same State. Because that State also tracks the current output line, lines left blank by section
 * tags can be dropped and finished lines handed to a writer in pieces.
 */
#include "web/page_template.hpp"

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/text.hpp"

namespace quorvanta::web {

namespace {

using nlohmann::json;

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

/// A dotted name cut at its dots; an empty last piece ("a.") is no piece.
std::vector<std::string> cut_at_dots(std::string_view name) {
    std::vector<std::string> pieces = text::split(name, '.');
    if (pieces.back().empty()) pieces.pop_back();
    return pieces;
}

std::string at_offset(const std::string& what, std::size_t offset) {
    return what + " at " + std::to_string(offset);
}

/// HTML escaping of & < > " ' as entities, appended in runs of the characters that need none.
void append_escaped(std::string& out, std::string_view text) {
    // Start of the run not yet copied. For a<b the match at 1 appends "a" and the entity and moves
    // this to 2; the append after the loop adds "b".
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            default:
                // Continues the for loop, not the switch, so an ordinary character just lengthens
                // the run.
                continue;
        }
        out.append(text, from, i - from);
        out += entity;
        from = i + 1;
    }
    out.append(text, from);
}

void append_value(std::string& out, const json& value, bool escaped) {
    switch (value.type()) {
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (escaped) {
                append_escaped(out, text);
            } else {
                out += text;
            }
            return;
        }
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run
            // out of room. It writes no terminator, so the end comes from written.ptr.
            char digits[24];
            const auto written =
                value.is_number_unsigned()
                    ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>())
                    : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>());
            out.append(digits, written.ptr);
            return;
        }
        case json::value_t::number_float:
            out += value.dump();
            return;
        default:
            return;  // true, false, null, lists and objects show nothing
    }
}

/// The delimiters a "{{=<% %>=}}" tag sets: two words apart, neither holding "=" or blanks.
std::pair<std::string, std::string> new_delimiters(std::string_view contents, std::size_t start) {
    const auto invalid = [&] {
        return std::runtime_error(at_offset("Invalid set delimiter tag", start));
    };
    // The shortest valid form is "=a b=", five characters. The first "=" was already seen by the
    // caller.
    if (contents.size() < 5 || contents.back() != '=') throw invalid();
    const std::string_view inner = trimmed(contents.substr(1, contents.size() - 2));
    const std::size_t space = inner.find(' ');
    // For "<% %>" the blank is at 2 and the second word starts at 3. A third word stays inside the
    // second and is refused below for the blank it holds.
    const std::size_t second = inner.find_first_not_of(' ', space);
    if (space == std::string_view::npos || second == std::string_view::npos) throw invalid();
    const std::string_view from = inner.substr(0, space);
    const std::string_view to = inner.substr(second);
    for (const std::string_view word : {from, to}) {
        for (const char c : word) {
            if (c == '=' || std::isspace(static_cast<unsigned char>(c))) throw invalid();
        }
    }
    return {std::string(from), std::string(to)};
}

// What hides a section and shows an inverted one. Zero, an empty string and an empty object are
// not falsy here, so a section on them renders.
bool is_falsy(const json& value) {
    return value.is_null() || value.is_discarded() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_array() && value.empty());
}

bool only_blanks(std::string_view text) {
    for (const char c : text) {
        if (c != ' ' && c != '\t') return false;
    }
    return true;
}

}  // namespace

// The state of one rendering, shared by the page, its sections and its partials. render fills it
// by position, so the order of the fields must match the initializer there.
struct PageTemplate::State {
    // Borrowed pointers, innermost context last; the JSON they point to must outlive the
    // rendering.
    std::vector<const json*> stack;
    /// How many contexts at the bottom of the stack are the views themselves.
    std::size_t views;
    const Partials& partials;
    std::string& out;
    const PieceWriter& write;
    std::size_t piece_bytes;
    // Offset in `out` where the current line begins. Whatever shortens `out` from the front must
    // move it too.
    std::size_t line_start = 0;
    bool line_had_section = false;

    /// Ends the line with `newline`, or leaves the line out when a section tag on it rendered
    /// and only blanks are left.
    void end_line(const std::string& newline) {
        if (line_had_section && only_blanks(std::string_view(out).substr(line_start))) {
            out.resize(line_start);
        } else {
            out += newline;
        }
        line_had_section = false;
        // Must run while line_start still marks the line just ended, since that is where the
        // output is cut; line_start moves only afterwards.
        hand_over_pieces();
        line_start = out.size();
    }

    /// Past the piece size, writes what came before the last line, then that line if it alone
    /// reaches the piece size: pieces stay within the size unless one line is longer.
    void hand_over_pieces() {
        // Without a writer the whole page stays in `out`. With a piece size of 100, 90 bytes
        // followed by a 20-byte line make 110: the 90 are written and the 20 begin the next piece.
        if (!write || out.size() <= piece_bytes) return;
        if (line_start > 0) {
            write(std::string_view(out).substr(0, line_start));
            out.erase(0, line_start);
            line_start = 0;
        }
        if (out.size() >= piece_bytes) {
            write(out);
            out.clear();
        }
    }
};

// Makes one pass over the source. Text and line ends become nodes of their own so that rendering
// can judge each line; closing, comment and delimiter tags add no node.
PageTemplate::PageTemplate(std::string_view source) {
    // Indexes of the sections still open, innermost last. Indexes are kept rather than pointers
    // because nodes_ may reallocate as it grows.
    std::vector<std::size_t> open;
    std::size_t at = 0;
    std::size_t text_from = 0;
    const auto add = [this](Kind kind, std::string_view text) {
        Node& node = nodes_.emplace_back();
        node.kind = kind;
        node.text = std::string(text);
    };
    const auto end_text = [&](std::size_t to) {
        if (to > text_from) add(Kind::text, source.substr(text_from, to - text_from));
    };
    std::string opening = "{{";
    std::string closing = "}}";
    // The characters worth stopping at: the first of the opening delimiter and the two line ends.
    // It must be rebuilt whenever the delimiter changes.
    std::string stops = "{\r\n";
    while ((at = source.find_first_of(stops, at)) != std::string_view::npos) {
        if (source[at] == '\r' || source[at] == '\n') {
            end_text(at);
            // A CRLF pair is kept as one newline node, so a dropped line loses both characters
            // together.
            const std::size_t size = source.compare(at, 2, "\r\n") == 0 ? 2 : 1;
            add(Kind::newline, source.substr(at, size));
            at += size;
            text_from = at;
            continue;
        }
        // Only the delimiter's first character matched, as with a lone "{"; it stays part of the
        // running text.
        if (source.compare(at, opening.size(), opening) != 0) {
            ++at;
            continue;
        }
        end_text(at);
        const std::size_t start = at;
        const bool braces = opening == "{{" && closing == "}}";
        // Triple braces are recognised only under the default delimiters; they need the longer
        // "}}}" to close, or a brace would be left over in the text.
        const bool triple = braces && start + 2 < source.size() && source[start + 2] == '{';
        const std::size_t inner = start + opening.size() + (triple ? 1 : 0);
        const std::string_view close = triple ? std::string_view("}}}") : closing;
        const std::size_t found = source.find(close, inner);
        if (found == std::string_view::npos)
            throw std::runtime_error(at_offset("Unclosed tag", start));
        const std::string_view contents = trimmed(source.substr(inner, found - inner));
        // Both move past the tag, so a line break inside a tag yields no newline node.
        at = text_from = found + close.size();

        if (!contents.empty() && contents.front() == '=') {
            const auto [from, to] = new_delimiters(contents, start);
            opening = from;
            closing = to;
            // The new delimiters hold for the rest of this source only; a partial is parsed by its
            // own constructor and starts again with the default ones.
            stops = opening.substr(0, 1) + "\r\n";
            continue;
        }
        // Within triple braces the first character is never a sigil, so the whole contents are the
        // name.
        const char sigil = triple || contents.empty() ? '\0' : contents.front();
        if (sigil == '!') continue;  // a comment
        const bool marked =
            sigil != '\0' && std::string_view("#^/>&").find(sigil) != std::string_view::npos;
        const std::string_view name = marked ? trimmed(contents.substr(1)) : contents;
        if (sigil == '/') {
            if (open.empty()) {
                throw std::runtime_error(
                    at_offset("Unopened section \"" + std::string(name) + "\"", start));
            }
            // Sections must close in reverse order of opening: the name has to match the innermost
            // open one, and the error names that section.
            Node& section = nodes_[open.back()];
            if (section.text != name) {
                throw std::runtime_error(
                    at_offset("Unclosed section \"" + section.text + "\"", start));
            }
            // One past the body's last node. In {{#a}}x{{/a}}y the section is node 0, "x" is 1 and
            // "y" becomes 2, so end is 2.
            section.end = nodes_.size();
            open.pop_back();
            continue;
        }
        Node node;
        node.kind = sigil == '#'             ? Kind::section
                    : sigil == '^'           ? Kind::inverted
                    : sigil == '>'           ? Kind::partial
                    : sigil == '&' || triple ? Kind::raw_variable
                                             : Kind::variable;
        node.text = std::string(name);
        node.is_dot = name == ".";
        if (!node.is_dot) {
            node.path = name.find('.') == std::string_view::npos
                            ? std::vector<std::string>{node.text}
                            : cut_at_dots(name);
        }
        nodes_.push_back(std::move(node));
        if (nodes_.back().kind == Kind::section || nodes_.back().kind == Kind::inverted) {
            open.push_back(nodes_.size() - 1);
        }
    }
    end_text(source.size());
    if (!open.empty()) {
        throw std::runtime_error("Unclosed section \"" + nodes_[open.back()].text + "\"");
    }
}

/// The value a tag names: "." is the innermost context; a name is looked up in each context from
/// the innermost out, a dotted name resolved whole within one context before the next is tried.
const json* PageTemplate::find(const Node& node, const State& state) const {
    if (node.is_dot) return state.stack.empty() ? nullptr : state.stack.back();
    // With a.b, an inner context whose "a" lacks "b" is passed over and an outer one holding both
    // is used. A member that is null still counts as found and ends the search.
    for (auto context = state.stack.rbegin(); context != state.stack.rend(); ++context) {
        const json* value = *context;
        for (const std::string& piece : node.path) {
            if (!value->is_object()) {
                value = nullptr;
                break;
            }
            const auto member = value->find(piece);
            value = member == value->end() ? nullptr : &*member;
            if (value == nullptr) break;
        }
        if (value != nullptr) return value;
    }
    return nullptr;
}

// Renders the nodes from `from` up to but not including `to`. The stack is back to its former
// depth on normal return.
void PageTemplate::render_nodes(std::size_t from, std::size_t to, State& state) const {
    for (std::size_t i = from; i < to; ++i) {
        const Node& node = nodes_[i];
        switch (node.kind) {
            case Kind::text:
                state.out += node.text;
                break;
            case Kind::newline:
                state.end_line(node.text);
                break;
            case Kind::variable:
            case Kind::raw_variable:
                if (const json* value = find(node, state)) {
                    append_value(state.out, *value, node.kind == Kind::variable);
                }
                break;
            case Kind::section:
            case Kind::inverted: {
                const json* value = find(node, state);
                // A missing name counts as falsy: it hides a section and shows an inverted one.
                const bool shown = node.kind == Kind::section
                                       ? value != nullptr && !is_falsy(*value)
                                       : value == nullptr || is_falsy(*value);
                if (shown) {
                    const auto render_in = [&](const json* context) {
                        // Marks the line of the opening tag. A section that is not shown sets
                        // nothing, so a line holding only that section keeps its line end.
                        state.line_had_section = true;
                        if (context != nullptr) state.stack.push_back(context);
                        render_nodes(i + 1, node.end, state);
                        if (context != nullptr) state.stack.pop_back();
                        // Set again because line ends inside the body clear it, and the line with
                        // the closing tag must be dropped too when blank.
                        state.line_had_section = true;
                    };
                    // An inverted section gets here with an empty list and must still render once,
                    // so only a list with items is looped over.
                    if (value != nullptr && value->is_array() && !value->empty()) {
                        for (const json& item : *value) render_in(&item);
                    } else {
                        // Any other value renders the body once as its innermost context; null,
                        // for a missing name, pushes nothing.
                        render_in(value);
                    }
                }
                // Skips the body whether or not it was shown; the loop's increment then lands on
                // node.end.
                i = node.end - 1;
                break;
            }
            case Kind::partial:
                render_partial(node, state);
                break;
        }
    }
}

/*
** A partial is looked up by its whole name, from the innermost context out; the named partials
** come before the views' own members. A string found there is parsed and rendered in place.
*/
void PageTemplate::render_partial(const Node& node, State& state) const {
    for (std::size_t depth = state.stack.size(); depth-- > 0;) {
        // Reached at the innermost view, after the contexts pushed by sections. With two views and
        // one open section, depth 2 is searched first, then the named partials, then the views at
        // 1 and 0.
        if (depth + 1 == state.views && state.partials) {
            if (const PageTemplate* partial = state.partials(node.text)) {
                // The partial shares the caller's contexts and current line, so its first and last
                // lines join the text around its tag.
                partial->render_nodes(0, partial->nodes_.size(), state);
                return;
            }
        }
        const json& context = *state.stack[depth];
        if (!context.is_object()) continue;
        const auto member = context.find(node.text);
        if (member == context.end()) continue;
        // A member of another type renders nothing, yet still ends the search.
        if (member->is_string()) {
            // Parsed anew at each use, so a malformed string throws in the middle of rendering,
            // when earlier pieces may already be written.
            const PageTemplate text(member->get_ref<const std::string&>());
            text.render_nodes(0, text.nodes_.size(), state);
        }
        return;
    }
}

// The views become the bottom of the stack, so a later view's members win over an earlier one's.
// With a writer, up to piece_bytes may be left in `out` at the end for the caller to send.
void PageTemplate::render(const std::vector<const nlohmann::json*>& views, const Partials& partials,
                          std::string& out, const PieceWriter& write,
                          std::size_t piece_bytes) const {
    // The first line starts at the present end of `out`, so text already there is never trimmed as
    // blank.
    State state{views, views.size(), partials, out, write, piece_bytes, out.size()};
    render_nodes(0, nodes_.size(), state);
    // A last line without a line end never passes through end_line, so the rule for blank section
    // lines is applied here.
    if (state.line_had_section && only_blanks(std::string_view(out).substr(state.line_start))) {
        out.resize(state.line_start);
    }
    state.hand_over_pieces();
}

}  // namespace quorvanta::web
