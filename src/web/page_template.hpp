#pragma once
/*
** A page template parsed once and rendered straight from a JSON view, with no copy of the view.
** It speaks the part of mustache the pages use: escaped and triple-brace variables ({{name}},
** {{{name}}}, {{& name}}), dotted names and {{.}}, sections, inverted sections, comments,
** partials and changes of delimiters.
**
** What a value does:
** - a string renders as itself (escaped unless the tag is triple-brace or "&"), a number as its
**   JSON text; true, false, null, lists and objects render nothing;
** - a section is skipped for a missing name, null, false and an empty list; it repeats for each
**   item of a list and renders once for anything else (an empty string and an empty object
**   included), with that value as the innermost context;
** - a partial tag renders the named partial in place, else a string the views hold under that
**   whole name, parsed as a template;
** - a line is left out, newline and all, when it held a section tag that rendered and nothing but
**   spaces and tabs is left of it.
*/

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::web {

class PageTemplate {
public:
    /// Finds a partial's parsed template by its tag name ("partials/flashes"); null if none.
    using Partials = std::function<const PageTemplate*(const std::string& name)>;
    /// Receives the rendered page in pieces, each handed over when a line ends.
    using PieceWriter = std::function<void(std::string_view)>;

    PageTemplate() = default;
    /// Parses `source`. Throws std::runtime_error naming the fault and its byte offset.
    explicit PageTemplate(std::string_view source);

    /*
    ** Appends the template rendered with `views` to `out`; names are looked up in the last view
    ** first. With a writer, whatever passes `piece_bytes` when a line ends is handed to it in
    ** pieces of at most that size (a longer line in one piece) and taken out of `out`; the rest
    ** stays in `out` for the caller.
    */
    void render(const std::vector<const nlohmann::json*>& views, const Partials& partials,
                std::string& out, const PieceWriter& write = {}, std::size_t piece_bytes = 0) const;

private:
    enum class Kind : unsigned char {
        text,
        newline,
        variable,
        raw_variable,
        section,
        inverted,
        partial,
    };
    struct Node {
        Kind kind = Kind::text;
        /// The text of a text or newline node; the tag's name otherwise.
        std::string text;
        /// A dotted name cut at its dots; empty for "." and for text.
        std::vector<std::string> path;
        bool is_dot = false;
        /// A section's end: the index of the node after its last child.
        std::size_t end = 0;
    };
    struct State;

    void render_nodes(std::size_t from, std::size_t to, State& state) const;
    const nlohmann::json* find(const Node& node, const State& state) const;
    void render_partial(const Node& node, State& state) const;

    std::vector<Node> nodes_;
};

}  // namespace quorvanta::web
