#pragma once
/// Routes in the familiar form "/transactions/<int:transaction_id>/edit", grouped on blueprints
/// and named by endpoint ("ledger.edit_transaction") so that addresses are built, never typed.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "web/http.hpp"

namespace quorvanta::web {

class RequestContext;
using Handler = std::function<Response(RequestContext&)>;

/// Values captured from the path: `int` converters give integers, the others text.
using ViewArgs = std::map<std::string, nlohmann::json>;

class RoutePattern {
public:
    explicit RoutePattern(const std::string& pattern);
    std::optional<ViewArgs> match(std::string_view path) const;
    /// Builds the path; arguments the pattern does not use are returned in `unused`.
    std::string build(const nlohmann::json& args, nlohmann::json& unused) const;
    const std::string& text() const { return text_; }

private:
    struct Segment {
        bool variable = false;
        std::string literal;   ///< for a literal piece
        std::string name;      ///< for a variable
        std::string converter; ///< "string", "int" or "path"
    };
    std::string text_;
    std::vector<Segment> segments_;
};

struct Route {
    std::vector<std::string> methods;
    RoutePattern pattern;
    std::string endpoint;
    Handler handler;
};

/// A named group of routes under an optional prefix.
class Blueprint {
public:
    explicit Blueprint(std::string name, std::string url_prefix = {})
        : name_(std::move(name)), prefix_(std::move(url_prefix)) {}
    void get(const std::string& path, const std::string& name, Handler handler);
    void post(const std::string& path, const std::string& name, Handler handler);
    void route(std::vector<std::string> methods, const std::string& path, const std::string& name,
               Handler handler);
    const std::string& name() const { return name_; }
    const std::string& prefix() const { return prefix_; }

    struct Entry {
        std::vector<std::string> methods;
        std::string path;
        std::string name;
        Handler handler;
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::string name_;
    std::string prefix_;
    std::vector<Entry> entries_;
};

struct RouteMatch {
    const Route* route = nullptr;
    ViewArgs args;
    bool method_allowed = true;
};

class Router {
public:
    void add(std::vector<std::string> methods, const std::string& pattern, std::string endpoint,
             Handler handler);
    void add_blueprint(const Blueprint& blueprint);
    /// The route for a method and path; `method_allowed` false when only other methods match.
    std::optional<RouteMatch> match(std::string_view method, std::string_view path) const;
    /// The address of an endpoint; extra arguments become the query string. Throws
    /// std::out_of_range for an unknown endpoint.
    std::string url_for(const std::string& endpoint, const nlohmann::json& args = nlohmann::json::object()) const;
    bool has_endpoint(const std::string& endpoint) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

}  // namespace quorvanta::web
