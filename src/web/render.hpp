#pragma once
/// Mustache page templates: read and checked once at start, rendered from JSON views. Values are
/// HTML-escaped unless a template uses triple braces (only the layout's content and rendered
/// safe Markdown do).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kainjow::mustache {
template <typename StringType>
class basic_data;
using data = basic_data<std::string>;
template <typename StringType>
class basic_mustache;
using mustache = basic_mustache<std::string>;
}  // namespace kainjow::mustache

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

    bool has(const std::string& name) const { return sources_.contains(name); }
    /// Renders one template with the view. Partials are named by path without ".html":
    /// `{{> partials/flashes}}`.
    std::string render(const std::string& name, const nlohmann::json& view) const;
    /// Renders one template with the view straight to `write`, in pieces of about 64 KiB (a
    /// longer line in one piece), so that a large page is never held whole.
    void render_to(const std::string& name, const nlohmann::json& view,
                   const std::function<void(std::string_view)>& write) const;
    /// Renders a page and then the layout around it (as `content`), converting the view once.
    std::string render_in_layout(const std::string& name, const std::string& layout,
                                 const nlohmann::json& view) const;

private:
    struct Parsed;
    Parsed& parsed(const std::string& name) const;
    static std::string render_parsed(const std::string& name, Parsed& parsed,
                                     kainjow::mustache::data& data);
    static void render_parsed_to(const std::string& name, Parsed& parsed,
                                 kainjow::mustache::data& data,
                                 const std::function<void(const std::string&)>& handler);
    kainjow::mustache::data data_for(const nlohmann::json& view) const;

    std::map<std::string, std::string> sources_;
    /// Each template parsed once, with the partials it names written into it.
    std::map<std::string, std::unique_ptr<Parsed>> parsed_;
};

}  // namespace quorvanta::web
