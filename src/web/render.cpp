#include "web/render.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "web/page_template.hpp"

namespace quorvanta::web {

namespace {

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
** A partial renders into the same line as the text around it, so writing its text in place of
** the tag gives the same bytes and saves finding it at every use (in a section, once per item).
** A partial is left as a tag (and found when rendering) when its text could run into what
** follows ("{" at its end), when delimiters change on either side, or when it names itself
** through other partials.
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

Renderer::Renderer() = default;
Renderer::~Renderer() = default;
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&&) noexcept = default;

Renderer::Renderer(const std::filesystem::path& folder) {
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("The page templates folder is missing: " + folder.string());
    }
    std::map<std::string, PageTemplate> as_written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        std::string source = read_file(entry.path());
        try {
            as_written.emplace(name, PageTemplate(source));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("The page template " + name + " is invalid: " + e.what());
        }
        sources_.emplace(name, std::move(source));
    }
    for (auto& [name, written] : as_written) {
        std::vector<std::string> open{name.substr(0, name.size() - 5)};
        PageTemplate page;
        try {
            page = PageTemplate(with_partials(sources_.at(name), sources_, open));
        } catch (const std::runtime_error&) {
            page = written;  // a partial's text did not fit where it was named
        }
        if (name.rfind("partials/", 0) == 0) {
            partials_.emplace(name.substr(0, name.size() - 5), std::move(written));
        }
        parsed_.emplace(name, std::move(page));
    }
}

const PageTemplate& Renderer::parsed(const std::string& name) const {
    const auto found = parsed_.find(name);
    if (found == parsed_.end()) throw std::runtime_error("no page template " + name);
    return found->second;
}

/// A partial still named by a tag renders as its file was written, with the same contexts.
PageTemplate::Partials Renderer::partials() const {
    return [this](const std::string& name) -> const PageTemplate* {
        const auto found = partials_.find(name);
        return found == partials_.end() ? nullptr : &found->second;
    };
}

std::string Renderer::render(const std::string& name, const nlohmann::json& view) const {
    std::string out;
    parsed(name).render({&view}, partials(), out);
    return out;
}

void Renderer::render_to(const std::string& name, const nlohmann::json& view,
                         const std::function<void(std::string_view)>& write) const {
    constexpr std::size_t PIECE_BYTES = 64 * 1024;
    std::string out;
    out.reserve(PIECE_BYTES * 2);
    parsed(name).render({&view}, partials(), out, write, PIECE_BYTES);
    if (!out.empty()) write(out);
}

std::string Renderer::render_in_layout(const std::string& name, const std::string& layout,
                                       const nlohmann::json& view) const {
    const PageTemplate::Partials found = partials();
    std::string content;
    parsed(name).render({&view}, found, content);
    const nlohmann::json page = {{"content", std::move(content)}};
    std::string out;
    out.reserve(page["content"].get_ref<const std::string&>().size() + 16 * 1024);
    parsed(layout).render({&view, &page}, found, out);
    return out;
}

}  // namespace quorvanta::web
