/*
 * Cuts route patterns into literal and variable segments, and uses the same segments both to match
 * request paths and to build addresses. Blueprints only collect entries; adding one to the router
 * copies them in with its path prefix and endpoint name. The router tries routes in the order they
 * were added, so an earlier pattern wins over a later one that fits the same path and method.
 * Addresses are built from an endpoint's first route, with leftover arguments moved to the query
 * or fragment.
 */
#include "web/router.hpp"

#include <stdexcept>

namespace quorvanta::web {

// "/transactions/<int:transaction_id>/edit" becomes the literal "/transactions/", an int variable
// `transaction_id` and the literal "/edit". A variable without a colon gets the "string"
// converter. A missing ">" or an unknown converter throws std::logic_error.
RoutePattern::RoutePattern(const std::string& pattern) : text_(pattern) {
    std::size_t i = 0;
    while (i < pattern.size()) {
        const auto open = pattern.find('<', i);
        if (open == std::string::npos) {
            segments_.push_back({false, pattern.substr(i), {}, {}});
            break;
        }
        // Two variables side by side, or one at the start, leave no text between them, and no
        // empty literal is stored.
        if (open > i) segments_.push_back({false, pattern.substr(i, open - i), {}, {}});
        const auto close = pattern.find('>', open);
        if (close == std::string::npos) throw std::logic_error("bad route pattern " + pattern);
        const std::string inside = pattern.substr(open + 1, close - open - 1);
        const auto colon = inside.find(':');
        Segment s;
        s.variable = true;
        s.converter = colon == std::string::npos ? "string" : inside.substr(0, colon);
        s.name = colon == std::string::npos ? inside : inside.substr(colon + 1);
        if (s.converter != "string" && s.converter != "int" && s.converter != "path") {
            throw std::logic_error("unknown converter in " + pattern);
        }
        segments_.push_back(std::move(s));
        i = close + 1;
    }
}

// Walks the segments once from left to right without backtracking; `pos` is the first byte not yet
// consumed and never passes the end of `path`, which keeps the substr calls in range.
std::optional<ViewArgs> RoutePattern::match(std::string_view path) const {
    ViewArgs args;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < segments_.size(); ++k) {
        const Segment& s = segments_[k];
        if (!s.variable) {
            // When less of the path is left than the literal needs, substr returns a shorter
            // piece, which compares unequal.
            if (path.substr(pos, s.literal.size()) != s.literal) return std::nullopt;
            pos += s.literal.size();
            continue;
        }
        std::size_t end = pos;
        if (s.converter == "path") {
            // A path takes everything up to the next literal piece (routes end with it here).
            const bool last = k + 1 == segments_.size();
            end = last ? path.size() : path.find(segments_[k + 1].literal, pos);
            if (end == std::string_view::npos) return std::nullopt;
        } else {
            while (end < path.size() && path[end] != '/') ++end;
        }
        // A variable needs at least one character, so "/transactions//edit" does not match the
        // pattern with an id in the middle.
        if (end == pos) return std::nullopt;
        const std::string raw(path.substr(pos, end - pos));
        if (s.converter == "int") {
            // Eighteen digits always fit a 64-bit integer, so stoll cannot overflow; a longer
            // number is simply no match.
            if (raw.size() > 18) return std::nullopt;
            for (char c : raw) {
                if (c < '0' || c > '9') return std::nullopt;
            }
            args[s.name] = std::stoll(raw);
        } else {
            // Decoding comes after the cut, so an encoded slash in `path` does not end the
            // segment.
            args[s.name] = url_decode(raw, false);
        }
        pos = end;
    }
    // The whole path must be consumed: "/accounts/" does not match the pattern "/accounts".
    if (pos != path.size()) return std::nullopt;
    return args;
}

// Starts `unused` as a copy of the arguments and erases each name the pattern takes. `args` itself
// stays untouched, so a name used twice is found both times. The two must be different objects,
// because `unused` is reset before `args` is read.
std::string RoutePattern::build(const nlohmann::json& args, nlohmann::json& unused) const {
    std::string out;
    unused = nlohmann::json::object();
    for (const auto& [k, v] : args.items()) unused[k] = v;
    for (const Segment& s : segments_) {
        if (!s.variable) {
            out += s.literal;
            continue;
        }
        if (!args.contains(s.name)) throw std::out_of_range("missing route argument " + s.name);
        const auto& v = args.at(s.name);
        // A string is taken without its JSON quotes; other values use their JSON text, so 42 gives
        // "42".
        const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
        if (s.converter == "path") {
            std::string encoded;
            // Encoding one byte at a time lets the slashes through as separators while the other
            // bytes go through url_encode.
            for (const auto& piece : text) {
                encoded += piece == '/' ? std::string("/") : url_encode(std::string(1, piece));
            }
            out += encoded;
        } else {
            out += url_encode(text);
        }
        unused.erase(s.name);
    }
    return out;
}

void Blueprint::get(const std::string& path, const std::string& name, Handler handler,
                    RoutePolicy policy) {
    route({"GET"}, path, name, std::move(handler), std::move(policy));
}

void Blueprint::post(const std::string& path, const std::string& name, Handler handler,
                     RoutePolicy policy) {
    route({"POST"}, path, name, std::move(handler), std::move(policy));
}

void Blueprint::route(std::vector<std::string> methods, const std::string& path,
                      const std::string& name, Handler handler, RoutePolicy policy) {
    entries_.push_back({std::move(methods), path, name, std::move(handler), std::move(policy)});
}

void Router::add(std::vector<std::string> methods, const std::string& pattern, std::string endpoint,
                 Handler handler, RoutePolicy policy) {
    // This must run before the push: the current size is the index the new route will get, and
    // `endpoint` is moved away below. try_emplace keeps the first index when an endpoint is added
    // again.
    by_endpoint_.try_emplace(endpoint, routes_.size());
    routes_.push_back({std::move(methods), RoutePattern(pattern), std::move(endpoint),
                       std::move(handler), std::move(policy)});
}

void Router::add_blueprint(const Blueprint& blueprint) {
    // Entries are copied now, so a route put on the blueprint later does not reach the router.
    for (const auto& e : blueprint.entries()) {
        add(e.methods, blueprint.prefix() + e.path, blueprint.name() + "." + e.name, e.handler,
            e.policy);
    }
}

// Returns the first route that fits both path and method, else the first that fits the path alone,
// so a caller can tell a wrong method from an unknown path. The result points into `routes_`, so
// adding a route afterwards may leave that pointer dangling.
std::optional<RouteMatch> Router::match(std::string_view method, std::string_view path) const {
    std::optional<RouteMatch> other_method;
    // HEAD is answered by GET routes; a route's own "HEAD" entry is never compared with it.
    const std::string_view effective = method == "HEAD" ? std::string_view("GET") : method;
    for (const Route& r : routes_) {
        auto args = r.pattern.match(path);
        if (!args) continue;
        for (const auto& m : r.methods) {
            if (m == effective) return RouteMatch{&r, std::move(*args), true};
        }
        if (!other_method) other_method = RouteMatch{&r, std::move(*args), false};
    }
    return other_method;
}

// With the arguments transaction_id 7 and page 2, the pattern
// "/transactions/<int:transaction_id>/edit" gives "/transactions/7/edit" and leaves `page` for the
// query. A missing path argument throws std::out_of_range, as an unknown endpoint does.
std::string Router::url_for(const std::string& endpoint, const nlohmann::json& args) const {
    const auto found = by_endpoint_.find(endpoint);
    if (found == by_endpoint_.end()) throw std::out_of_range("unknown endpoint " + endpoint);
    nlohmann::json unused;
    std::string path = routes_[found->second].pattern.build(args, unused);
    Fields query;
    std::string fragment;
    for (const auto& [k, v] : unused.items()) {
        if (k == "_anchor") {
            fragment = v.is_string() ? v.get<std::string>() : v.dump();
            continue;
        }
        // A null extra argument is dropped, so callers can pass optional filters without testing
        // them first.
        if (v.is_null()) continue;
        query.emplace(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    if (!query.empty()) path += "?" + encode_fields(query);
    // The fragment goes last, since everything after "#" belongs to it and a query placed there
    // would not be sent to the server.
    if (!fragment.empty()) path += "#" + url_encode(fragment);
    return path;
}

bool Router::has_endpoint(const std::string& endpoint) const {
    return by_endpoint_.contains(endpoint);
}

}  // namespace quorvanta::web
