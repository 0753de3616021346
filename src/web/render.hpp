#pragma once
/// Mustache page templates: read and checked once at start, rendered from JSON views. Values are
/// HTML-escaped unless a template uses triple braces (only the layout's content and rendered
/// safe Markdown do).

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kainjow::mustache {
template <typename StringType>
class basic_data;
using data = basic_data<std::string>;
}  // namespace kainjow::mustache

namespace quorvanta::web {

class Renderer {
public:
    /// Reads every template below `folder` (names are paths relative to it, like
    /// "partials/flashes.html"). Throws std::runtime_error naming a template that does not parse.
    explicit Renderer(const std::filesystem::path& folder);
    Renderer() = default;

    bool has(const std::string& name) const { return sources_.contains(name); }
    /// Renders one template with the view. Partials are named by path without ".html":
    /// `{{> partials/flashes}}`.
    std::string render(const std::string& name, const nlohmann::json& view) const;
    /// Renders a page and then the layout around it (as `content`), converting the view once.
    std::string render_in_layout(const std::string& name, const std::string& layout,
                                 const nlohmann::json& view) const;

private:
    const std::string& source(const std::string& name) const;
    kainjow::mustache::data data_for(const nlohmann::json& view) const;

    std::map<std::string, std::string> sources_;
};

}  // namespace quorvanta::web
