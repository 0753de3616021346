/*
 * Parses the .html files below a folder into a map keyed by relative path, then renders them by
 * name. The map is filled in the constructor and only read by the render methods, which share one
 * lookup for pages and one for partials. A page comes back as a string, goes to a writer in
 * pieces, or is rendered first and placed inside a layout.
 */
#include "web/render.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "web/page_template.hpp"

namespace quorvanta::web {

namespace {

// Binary mode keeps the bytes as stored, so the byte offset in a parse error points at the right
// place in the file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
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
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
        // The generic form uses forward slashes on each platform, which the "partials/" lookup
        // depends on.
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        try {
            parsed_.emplace(name, PageTemplate(read_file(entry.path())));
        } catch (const std::runtime_error& e) {
            // The parser knows only the fault and its offset, so the template's name is added
            // here.
            throw std::runtime_error("The page template " + name + " is invalid: " + e.what());
        }
    }
}

const PageTemplate& Renderer::parsed(const std::string& name) const {
    const auto found = parsed_.find(name);
    if (found == parsed_.end()) throw std::runtime_error("no page template " + name);
    return found->second;
}

/// The partials are the templates below "partials/", named by path without ".html".
PageTemplate::Partials Renderer::partials() const {
    // The lambda holds `this`, so it must not be used after the renderer is moved or destroyed. A
    // null result lets the template fall back to a string in the views.
    return [this](const std::string& name) -> const PageTemplate* {
        if (name.rfind("partials/", 0) != 0) return nullptr;
        const auto found = parsed_.find(name + ".html");
        return found == parsed_.end() ? nullptr : &found->second;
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
    // The template leaves its last, unwritten piece in `out`; without this call the page would
    // lose its end.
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
    // The last view is searched first, so the rendered `content` hides a key of that name in
    // `view`, while other names still reach `view`.
    parsed(layout).render({&view, &page}, found, out);
    return out;
}

}  // namespace quorvanta::web
