#include "web/render.hpp"

#include <fstream>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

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

}  // namespace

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
}

namespace {

// Parsed per render: the engine's render() mutates its template, so one parsed template must
// not be shared between request threads.
std::string render_source(const std::string& name, const std::string& source,
                          mustache::data& data) {
    mustache::mustache page(source);
    std::string out = page.render(data);
    if (!page.is_valid())
        throw std::runtime_error("rendering " + name + ": " + page.error_message());
    return out;
}

}  // namespace

const std::string& Renderer::source(const std::string& name) const {
    const auto found = sources_.find(name);
    if (found == sources_.end()) throw std::runtime_error("no page template " + name);
    return found->second;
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
    return render_source(name, source(name), data);
}

std::string Renderer::render_in_layout(const std::string& name, const std::string& layout,
                                       const nlohmann::json& view) const {
    mustache::data data = data_for(view);
    data.set("content", render_source(name, source(name), data));
    return render_source(layout, source(layout), data);
}

}  // namespace quorvanta::web
