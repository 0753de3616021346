#include "web/render.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvanta::web {

namespace mustache = kainjow::mustache;

namespace {

/*
** The engine's set() and push_back() copy what they are given, so a view converted bottom-up
** would be copied once more at every level of nesting. Each value is instead made empty in its
** place and then filled there; lists are sized first, so filling never moves an element.
*/
void fill(mustache::data& out, const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            out = mustache::data{mustache::data::type::object};
            for (const auto& [k, v] : value.items()) {
                out.set(k, mustache::data{});
                // The engine hands out only a const view of a member it owns and lets us change.
                fill(const_cast<mustache::data&>(*out.get(k)), v);
            }
            return;
        }
        case nlohmann::json::value_t::array: {
            out = mustache::data{mustache::data::type::list};
            auto& items = const_cast<mustache::list&>(out.list_value());
            items.reserve(value.size());
            for (const auto& v : value) {
                items.emplace_back();
                fill(items.back(), v);
            }
            return;
        }
        case nlohmann::json::value_t::string:
            out = mustache::data(value.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::boolean:
            out = value.get<bool>() ? mustache::data(mustache::data::type::bool_true)
                                    : mustache::data(mustache::data::type::bool_false);
            return;
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out = mustache::data(mustache::data::type::bool_false);
            return;
        default:
            out = mustache::data(value.dump());
            return;
    }
}

mustache::data to_data(const nlohmann::json& value) {
    mustache::data out;
    fill(out, value);
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string_view trimmed(std::string_view text) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

/// One tag of a template: where it starts and ends and what is between the braces.
struct Tag {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view contents{};
    bool triple = false;
};

/// Calls `visit` for each tag in the order the engine's parser meets them, with the default
/// delimiters; stops at an unclosed tag.
template <typename Visit>
void for_each_tag(std::string_view source, Visit visit) {
    std::size_t at = 0;
    while ((at = source.find("{{", at)) != std::string_view::npos) {
        const bool triple = at + 2 < source.size() && source[at + 2] == '{';
        const std::string_view close = triple ? "}}}" : "}}";
        const std::size_t inner = at + (triple ? 3 : 2);
        const std::size_t found = source.find(close, inner);
        if (found == std::string_view::npos) return;
        visit(Tag{at, found + close.size(), trimmed(source.substr(inner, found - inner)), triple});
        at = found + close.size();
    }
}

bool changes_delimiters(std::string_view source) {
    bool changes = false;
    for_each_tag(source, [&](const Tag& tag) {
        if (!tag.triple && !tag.contents.empty() && tag.contents.front() == '=') changes = true;
    });
    return changes;
}

/*
** The engine parses a partial's text again at every use, in a section once per item. A partial
** renders into the same line as the text around it, so writing its text in place of the tag
** gives the same bytes and lets the whole page be parsed once. A partial is left as a tag (and
** found at render time as before) when its text could run into what follows ("{" at its end),
** when delimiters change on either side, or when it names itself through other partials.
*/
std::string with_partials(const std::string& source,
                          const std::map<std::string, std::string>& sources,
                          std::vector<std::string>& open) {
    if (changes_delimiters(source)) return source;
    std::string out;
    std::size_t copied = 0;
    for_each_tag(source, [&](const Tag& tag) {
        if (tag.triple || tag.contents.empty() || tag.contents.front() != '>') return;
        const std::string name(trimmed(tag.contents.substr(1)));
        if (name.rfind("partials/", 0) != 0) return;
        const auto partial = sources.find(name + ".html");
        if (partial == sources.end()) return;
        const std::string& text = partial->second;
        if (!text.empty() && text.back() == '{') return;
        if (changes_delimiters(text)) return;
        if (std::find(open.begin(), open.end(), name) != open.end()) return;
        open.push_back(name);
        out.append(source, copied, tag.start - copied);
        out += with_partials(text, sources, open);
        open.pop_back();
        copied = tag.end;
    });
    out.append(source, copied);
    return out;
}

}  // namespace

/*
** The engine's render() is not const: it keeps the last error in the template, and a template
** that failed once renders nothing after. So a render borrows a copy of its own from `idle`
** (made from `master` when none is idle) and gives it back unless it failed; request threads
** never share a copy, and after the first pages no copy is made.
*/
namespace {

/*
** HTML escaping of & < > " ' as entities, sized exactly before it is written: a value may be as
** long as an uploaded file, and the page is then never held at twice its escaped size.
*/
std::string escape_html(const std::string& text) {
    std::size_t size = text.size();
    for (const char c : text) {
        if (c == '&' || c == '\'') {
            size += 4;
        } else if (c == '<' || c == '>') {
            size += 3;
        } else if (c == '"') {
            size += 5;
        }
    }
    std::string out;
    out.reserve(size);
    for (const char c : text) {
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
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

struct Renderer::Parsed {
    explicit Parsed(const std::string& source) : master(source) {
        master.set_custom_escape(escape_html);
    }
    mustache::mustache master;
    std::mutex lock;
    std::vector<std::unique_ptr<mustache::mustache>> idle;
};

Renderer::Renderer() = default;
Renderer::~Renderer() = default;
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;

Renderer::Renderer(const std::filesystem::path& folder) {
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("The page templates folder is missing: " + folder.string());
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        std::string source = read_file(entry.path());
        mustache::mustache parsed(source);
        if (!parsed.is_valid()) {
            throw std::runtime_error("The page template " + name +
                                     " is invalid: " + parsed.error_message());
        }
        sources_.emplace(name, std::move(source));
    }
    for (const auto& [name, source] : sources_) {
        std::vector<std::string> open{name.substr(0, name.size() - 5)};
        auto page = std::make_unique<Parsed>(with_partials(source, sources_, open));
        if (!page->master.is_valid()) page = std::make_unique<Parsed>(source);
        parsed_.emplace(name, std::move(page));
    }
}

Renderer::Parsed& Renderer::parsed(const std::string& name) const {
    const auto found = parsed_.find(name);
    if (found == parsed_.end()) throw std::runtime_error("no page template " + name);
    return *found->second;
}

/*
** Renders from a copy of the parsed template taken from the pool (a rendering writes into its
** template's state, so two threads never share one), and gives the copy back afterwards.
*/
void Renderer::render_parsed_to(const std::string& name, Parsed& parsed, mustache::data& data,
                                const std::function<void(const std::string&)>& handler) {
    std::unique_ptr<mustache::mustache> page;
    {
        const std::lock_guard hold(parsed.lock);
        if (!parsed.idle.empty()) {
            page = std::move(parsed.idle.back());
            parsed.idle.pop_back();
        }
    }
    if (!page) page = std::make_unique<mustache::mustache>(parsed.master);
    page->render(data, handler);
    if (!page->is_valid())
        throw std::runtime_error("rendering " + name + ": " + page->error_message());
    const std::lock_guard hold(parsed.lock);
    parsed.idle.push_back(std::move(page));
}

std::string Renderer::render_parsed(const std::string& name, Parsed& parsed, mustache::data& data) {
    std::string out;
    render_parsed_to(name, parsed, data, [&out](const std::string& piece) { out += piece; });
    return out;
}

mustache::data Renderer::data_for(const nlohmann::json& view) const {
    mustache::data data = to_data(view);
    for (const auto& [partial_name, text] : sources_) {
        if (partial_name.rfind("partials/", 0) != 0) continue;
        const std::string key = partial_name.substr(0, partial_name.size() - 5);
        const std::string* source_text = &text;
        data.set(key, mustache::partial([source_text] { return *source_text; }));
    }
    return data;
}

std::string Renderer::render(const std::string& name, const nlohmann::json& view) const {
    mustache::data data = data_for(view);
    return render_parsed(name, parsed(name), data);
}

void Renderer::render_to(const std::string& name, const nlohmann::json& view,
                         const std::function<void(std::string_view)>& write) const {
    constexpr std::size_t PIECE_BYTES = 64 * 1024;
    mustache::data data = data_for(view);
    std::string pending;
    render_parsed_to(name, parsed(name), data, [&](const std::string& piece) {
        if (pending.size() + piece.size() <= PIECE_BYTES) {
            pending += piece;
            return;
        }
        if (!pending.empty()) write(pending);
        pending.clear();
        if (piece.size() >= PIECE_BYTES) {
            write(piece);
        } else {
            pending = piece;
        }
    });
    if (!pending.empty()) write(pending);
}

std::string Renderer::render_in_layout(const std::string& name, const std::string& layout,
                                       const nlohmann::json& view) const {
    mustache::data data = data_for(view);
    data.set("content", render_parsed(name, parsed(name), data));
    return render_parsed(layout, parsed(layout), data);
}

}  // namespace quorvanta::web
