#pragma once
/// Mustache page templates: read and checked once at start, rendered from JSON views. Values are
/// HTML-escaped unless a template uses triple braces (only the layout's content and rendered
/// safe Markdown do).

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "web/page_template.hpp"

namespace quorvanta::web {

class Renderer {
public:
    /// Reads every template below `folder` (names are paths relative to it, like
    /// "partials/flashes.html"). Throws std::runtime_error naming a template that does not parse.
    explicit Renderer(const std::filesystem::path& folder);
    Renderer();
    ~Renderer();
    Renderer(Renderer&&) noexcept;
    Renderer& operator=(Renderer&&) noexcept;

    bool has(const std::string& name) const { return parsed_.contains(name); }
    /// Renders one template with the view. Partials are named by path without ".html":
    /// `{{> partials/flashes}}`.
    std::string render(const std::string& name, const nlohmann::json& view) const;
    /// Renders one template with the view straight to `write`, in pieces of about 64 KiB (a
    /// longer line in one piece), so that a large page is never held whole.
    void render_to(const std::string& name, const nlohmann::json& view,
                   const std::function<void(std::string_view)>& write) const;
    /// Renders a page and then the layout around it (as `content`).
    std::string render_in_layout(const std::string& name, const std::string& layout,
                                 const nlohmann::json& view) const;

private:
    const PageTemplate& parsed(const std::string& name) const;
    PageTemplate::Partials partials() const;

    /// Each template parsed once, by path ("partials/flashes.html"); a partial is rendered where
    /// it is named, with the contexts and the line of the page around it.
    std::map<std::string, PageTemplate> parsed_;
};

}  // namespace quorvanta::web
