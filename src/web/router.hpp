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
        std::string literal;    ///< for a literal piece
        std::string name;       ///< for a variable
        std::string converter;  ///< "string", "int" or "path"
    };
    std::string text_;
    std::vector<Segment> segments_;
};

/// Which drain marker a POST to a route may pass (the marker pauses writes while a queued
/// restore or an applied update waits for a restart).
enum class DrainPass { none, restore_only };

/// A link in the site navigation: its label and its place, lower orders first. The pages take
/// slots ten apart so that later pages fit between them: Overview 10, Transactions 20, Accounts
/// 30, Imports 40, Receipts 50, Prices 60, Insights 70, Quality 80, Retirement 90, Mortgage 100,
/// Home buying 110, Decision lab 120, Income 130, Data sources 140, Settings 150.
struct NavEntry {
    std::string label{};  ///< empty: the route is not linked
    int order = 0;
};

/*
** What the request policy needs to know about a route, declared where the route is registered
** so that no other module matches endpoint names:
**   ledger.post("/imports/batches/<int:batch_id>/undo", "undo_file_import", undo_file_import,
**               {.local_only = true, .local_only_refusal = "...", .lease = "undo file import"});
*/
struct RoutePolicy {
    /// Answered with 403 unless the access is the owner's local computer, before the drain and
    /// erasure refusals and the form token.
    bool local_only = false;
    /// The refusal's sentence for a local-only route; empty for the standard 403 text.
    std::string local_only_refusal{};
    /// The maintenance operation the handler runs as. A POST already holds the request's write
    /// lease, which covers it; any other request takes a lease of this name without waiting.
    std::string lease{};
    /// The configuration key of a raised body limit in bytes; empty for MAX_CONTENT_LENGTH.
    std::string body_limit_setting{};
    /// The body (or, of a multipart form, each file) is written to a private file in the upload
    /// folder instead of kept in memory; a urlencoded form stays in memory.
    bool stream_body = false;
    /// The drain marker a POST passes, through the drain refusal and the write lease (cancelling
    /// a queued restore sets restore_only); the route's own lease passes the same.
    DrainPass drain_pass = DrainPass::none;
    /// A POST passes the refusal while profile erasure awaits restart (cancelling the erasure).
    bool allowed_during_erasure = false;
    /// The route's link in the site navigation; only routes without path arguments have one.
    NavEntry nav{};
};

struct Route {
    std::vector<std::string> methods;
    RoutePattern pattern;
    std::string endpoint;
    Handler handler;
    RoutePolicy policy;
};

/// A named group of routes under an optional prefix.
class Blueprint {
public:
    explicit Blueprint(std::string name, std::string url_prefix = {})
        : name_(std::move(name)), prefix_(std::move(url_prefix)) {}
    void get(const std::string& path, const std::string& name, Handler handler,
             RoutePolicy policy = {});
    void post(const std::string& path, const std::string& name, Handler handler,
              RoutePolicy policy = {});
    void route(std::vector<std::string> methods, const std::string& path, const std::string& name,
               Handler handler, RoutePolicy policy = {});
    const std::string& name() const { return name_; }
    const std::string& prefix() const { return prefix_; }

    struct Entry {
        std::vector<std::string> methods;
        std::string path;
        std::string name;
        Handler handler;
        RoutePolicy policy;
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
             Handler handler, RoutePolicy policy = {});
    void add_blueprint(const Blueprint& blueprint);
    /// The route for a method and path; `method_allowed` false when only other methods match.
    std::optional<RouteMatch> match(std::string_view method, std::string_view path) const;
    /// The address of an endpoint; extra arguments become the query string. Throws
    /// std::out_of_range for an unknown endpoint.
    std::string url_for(const std::string& endpoint,
                        const nlohmann::json& args = nlohmann::json::object()) const;
    bool has_endpoint(const std::string& endpoint) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
    /// Each endpoint's first registered route, by its place in `routes_` (places stay valid
    /// when the list grows, addresses would not).
    std::map<std::string, std::size_t, std::less<>> by_endpoint_;
};

}  // namespace quorvanta::web
