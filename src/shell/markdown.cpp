/*
 * Turns a small Markdown subset into one HTML string in a single pass. render_safe_markdown cleans
 * the bytes, cuts the text into lines and hands each to a Renderer, which classifies it and
 * appends finished blocks to its output buffer. Paragraph lines are held back until something
 * closes the paragraph, whereas list items are written at once and only the list's closing tag
 * waits. A Renderer serves one document: line() for each line, then finish() once.
 */
#include "shell/markdown.hpp"

#include <optional>
#include <vector>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace quorvanta {

namespace {

enum class ListKind { NONE, UL, OL };

// More than four hashes do not match, so "##### Note" falls through to a plain paragraph.
const Regex& heading_pattern() {
    static const Regex pattern(R"((#{1,4})\s+(.+))");
    return pattern;
}

// A capital, then 3 to 100 capitals, digits, blanks, & / : ' ’ — or hyphens ("SUMMARY",
// "NEXT STEPS", "Q3 RISKS").
const Regex& section_pattern() {
    static const Regex pattern("[A-Z][A-Z0-9 &/:'\u2019\u2014-]{3,100}");
    return pattern;
}

// Only the item text is captured. The source number is dropped, so a list that starts at "3." is
// displayed from 1.
const Regex& ordered_item_pattern() {
    static const Regex pattern(R"(\d+[.)]\s+(.+))");
    return pattern;
}

const Regex& unordered_item_pattern() {
    static const Regex pattern(R"([-*]\s+(.+))");
    return pattern;
}

// Group 1 is strong text and group 2 is code; a match sets one of them. Neither may contain its
// own delimiter, so an unclosed "**" or backtick stays ordinary text.
const Regex& inline_pattern() {
    static const Regex pattern(R"(\*\*([^*\n]+)\*\*|`([^`\n]+)`)");
    return pattern;
}

// `done` marks the end of the text already handled. In "a **b** c" the match spans 2 to 7, so "a "
// is escaped first, then "b" inside its tags, then " c" from index 7. Matched content is only
// escaped, not searched again, so markup does not nest.
std::string render_inline(std::string_view line) {
    std::string out;
    std::size_t done = 0;
    for (const auto& m : inline_pattern().find_all(line)) {
        out += escape_html(line.substr(done, m.start - done));
        if (m.matched(1)) {
            out += "<strong>" + escape_html(m.str(1)) + "</strong>";
        } else {
            out += "<code>" + escape_html(m.str(2)) + "</code>";
        }
        done = m.end;
    }
    out += escape_html(line.substr(done));
    return out;
}

class Renderer {
public:
    void line(const std::string& raw) {
        const std::string line = text::trim(raw);
        if (line.empty()) {
            // An open list survives a blank line, so items spaced apart stay in one list.
            close_paragraph();
        } else if (const auto m = heading_pattern().fullmatch(line)) {
            // One hash gives h2 and four give h5, so h1 is never produced.
            heading(static_cast<int>(m->str(1).size()) + 1, m->str(2));
        } else if (section_pattern().fullmatch(line)) {
            heading(3, line);
        } else if (const auto item = ordered_item_pattern().fullmatch(line)) {
            list_item(ListKind::OL, item->str(1));
        } else if (const auto bullet = unordered_item_pattern().fullmatch(line)) {
            list_item(ListKind::UL, bullet->str(1));
        } else {
            // Closing the list first keeps the rule that a list is never open while paragraph
            // lines are waiting; otherwise the later <p> would land inside the list.
            close_list();
            paragraph_.push_back(render_inline(line));
        }
    }

    // Closes whatever is still open, then moves the buffer out, so the renderer must not be used
    // afterwards.
    std::string finish() {
        close_paragraph();
        close_list();
        return std::move(out_);
    }

private:
    void heading(int level, const std::string& content) {
        close_paragraph();
        close_list();
        const std::string tag = "h" + std::to_string(level);
        out_ += "<" + tag + ">" + render_inline(content) + "</" + tag + ">";
    }

    void list_item(ListKind kind, const std::string& content) {
        close_paragraph();
        // Consecutive items of one kind share a list; a change of kind ends the old list before
        // opening the new one.
        if (list_ != kind) {
            close_list();
            out_ += kind == ListKind::OL ? "<ol>" : "<ul>";
            list_ = kind;
        }
        out_ += "<li>" + render_inline(content) + "</li>";
    }

    void close_paragraph() {
        // Without this return, repeated blank lines would emit empty <p></p> pairs.
        if (paragraph_.empty()) return;
        out_ += "<p>";
        for (std::size_t i = 0; i < paragraph_.size(); ++i) {
            if (i > 0) out_ += ' ';
            out_ += paragraph_[i];
        }
        out_ += "</p>";
        paragraph_.clear();
    }

    void close_list() {
        if (list_ == ListKind::OL) out_ += "</ol>";
        if (list_ == ListKind::UL) out_ += "</ul>";
        list_ = ListKind::NONE;
    }

    std::string out_;
    // Lines already escaped and marked up by render_inline; escaping them again would show the
    // tags as text.
    std::vector<std::string> paragraph_;
    // The list whose opening tag is in out_ but whose closing tag is not.
    ListKind list_ = ListKind::NONE;
};

}  // namespace

// Works byte by byte, which cannot split a UTF-8 character because the five replaced characters
// are ASCII. A single pass also keeps the "&" of an added entity from being escaped again.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

/*
** Renders the Markdown subset line by line. Every character of the source is escaped before
** markup is added, so raw HTML and links come out as text. Reads and writes nothing else.
*/
std::string render_safe_markdown(std::string_view source) {
    // Invalid UTF-8 becomes U+FFFD so that the page never carries bytes a browser must guess at.
    const std::string valid = text::sanitize_utf8(source);
    Renderer renderer;
    std::string current;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const char c = valid[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break. Taken as two, it would add a blank line after each line
            // and end every paragraph early.
            if (c == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
            renderer.line(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // Handles a last line that has no break; after a final break it is just one more blank line.
    renderer.line(current);
    return renderer.finish();
}

}  // namespace quorvanta
