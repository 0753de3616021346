/*
 * Carries one request from routing to clean-up. handle_streamed builds a RequestContext, matches
 * the route, runs the host check, the before hooks and the handler, and turns exceptions into
 * error responses; refuse answers without routing or a handler. Both pass through finish, which
 * runs the after hooks, adds the session cookie and then ends the request, at once or, for a
 * streamed answer, when the stream is released. The context reads the form and opens its database
 * on first use, so a request that needs neither pays for neither.
 */
#include "web/app.hpp"

#include <algorithm>
#include <iostream>

#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace quorvanta::web {

namespace {

// Streamed bodies live only as long as their request.
void discard_uploads(const Request& request) {
    // The error code is ignored because a handler may already have moved the file away.
    std::error_code ignored;
    if (request.body_file) std::filesystem::remove(*request.body_file, ignored);
    for (const auto& [name, file] : request.files) {
        if (file.saved_to) std::filesystem::remove(*file.saved_to, ignored);
    }
}

}  // namespace

// Normally App::end has closed the connection already, and this second close_db finds nothing to
// do.
AppContext::~AppContext() { close_db(); }

const Config& AppContext::config() const { return app_.config(); }

Db& AppContext::db() {
    // A kept connection is borrowed once per request and then reused; without one, the request
    // opens a connection of its own and owns it.
    if (kept_) {
        if (!borrowed_) borrowed_ = &kept_->borrow(app_.config().path("DATABASE"));
        return *borrowed_;
    }
    if (!db_) {
        // A database that came from outside (the copy a restore smoke test boots) is read in
        // SQLite's defensive mode with trusted_schema off.
        db_ = Db::open(app_.config().path("DATABASE"),
                       {.defensive = app_.config().flag("UNTRUSTED_DATABASE")});
    }
    return *db_;
}

void AppContext::close_db() {
    if (borrowed_) {
        // Cleared before give_back, so that if give_back throws, the later call from the
        // destructor does not return the connection twice.
        borrowed_ = nullptr;
        kept_->give_back();
    }
    db_.reset();
}

RequestContext::RequestContext(App& app, Request request, KeptConnection* kept)
    : AppContext(app, kept), request_(std::move(request)) {
    // `request` has been moved from by now, so everything here reads `request_`.
    args_ = parse_urlencoded(request_.query_string);
    const auto cookies = parse_cookies(request_.header("Cookie"));
    const auto found = cookies.find(app.config().str("SESSION_COOKIE_NAME"));
    if (found != cookies.end())
        session_ = open_session(found->second, app.config().str("SECRET_KEY"));
}

// Hooks and error pages also run for requests without a route, so they get a default policy
// instead of a null pointer. A wrong method counts as no route too.
const RoutePolicy& RequestContext::policy() const {
    static const RoutePolicy unmatched;
    return route_ ? route_->policy : unmatched;
}

std::int64_t RequestContext::view_arg_int(const std::string& name) const {
    const auto it = view_args_.find(name);
    if (it == view_args_.end() || !it->second.is_number_integer()) {
        // This is not an HttpError, so a handler asking for an argument its route does not supply
        // ends in a 500 page.
        throw std::out_of_range("no integer route argument " + name);
    }
    return it->second.get<std::int64_t>();
}

std::string RequestContext::view_arg(const std::string& name) const {
    const auto it = view_args_.find(name);
    if (it == view_args_.end()) throw std::out_of_range("no route argument " + name);
    // A number is returned as its JSON text, so the integer 7 gives "7".
    return it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
}

std::optional<std::string> RequestContext::arg(const std::string& name) const {
    const auto it = args_.find(name);
    if (it == args_.end()) return std::nullopt;
    return it->second;
}

void RequestContext::parse_body() {
    if (body_parsed_) return;
    // Set before anything can throw, so the 413 or 400 is raised once. An error page that asks for
    // the form afterwards gets what was parsed so far, not a second exception.
    body_parsed_ = true;
    if (request_.body_too_large) throw HttpError(413);
    if (request_.form_parsed) {
        form_ = request_.form;
        // An upload's bytes move rather than being copied; the request keeps each file's path
        // for the clean-up at its end.
        for (auto& [name, file] : request_.files) {
            files_.emplace(name, UploadedFile{file.filename, file.content_type,
                                              std::move(file.content), file.saved_to});
        }
        return;
    }
    const std::string type = request_.content_type();
    // Tests the beginning only, so a type followed by "; charset=utf-8" still matches. Other
    // types, such as JSON, leave form and files empty without an error.
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        form_ = parse_urlencoded(request_.body);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
        if (!parse_multipart(request_.body, type, form_, files_)) {
            throw HttpError(400, "The uploaded form could not be read.");
        }
    }
}

const Fields& RequestContext::form() {
    parse_body();
    return form_;
}

std::optional<std::string> RequestContext::form_value(const std::string& name) {
    const auto& fields = form();
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> RequestContext::form_values(const std::string& name) {
    std::vector<std::string> out;
    const auto& fields = form();
    const auto [b, e] = fields.equal_range(name);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
}

const std::multimap<std::string, UploadedFile>& RequestContext::files() {
    parse_body();
    return files_;
}

std::optional<std::string> RequestContext::value(const std::string& name) {
    // The query string wins: with page=2 in the address and page=3 in the form the result is "2",
    // and the body is not parsed at all.
    if (auto a = arg(name)) return a;
    return form_value(name);
}

const std::string& RequestContext::csp_nonce() {
    // Made once per request, because the policy header and the page's tags must carry the same
    // nonce or the browser blocks the tags.
    if (nonce_.empty()) nonce_ = crypto::token_urlsafe(24);
    return nonce_;
}

std::string RequestContext::url_for(const std::string& endpoint, const nlohmann::json& args) const {
    return app_.router().url_for(endpoint, args);
}

std::string RequestContext::render_fragment(const std::string& template_name, nlohmann::json view) {
    // Context processors and flashes are left out, so pending flashes wait for the next full page.
    return app_.renderer().render(template_name, view);
}

Response RequestContext::render(const std::string& template_name, nlohmann::json view, int status) {
    for (const auto& processor : app_.context_processors()) processor(*this, view);
    nlohmann::json flashes = nlohmann::json::array();
    for (const auto& [category, message] : session_.take_flashes()) {
        flashes.push_back({{"category", category}, {"message", message}});
    }
    // Written after the processors have run, so a `flashes` member of theirs is replaced. Taking
    // the flashes here also comes before finish signs the session into its cookie.
    view["flashes"] = flashes;
    view["has_flashes"] = !flashes.empty();
    return Response::html(app_.renderer().render_in_layout(template_name, "layout.html", view),
                          status);
}

Response RequestContext::render_streamed(const std::string& template_name, nlohmann::json view,
                                         std::vector<std::pair<std::string, BodyStream>> slots,
                                         int status) {
    // Each slot's place is a random word: no text of the page can fake it, and escaping
    // leaves it as it is.
    std::vector<std::string> markers;
    for (const auto& [key, stream] : slots) {
        markers.push_back("quorvanta-slot-" + crypto::token_urlsafe(18));
        view[key] = markers.back();
    }
    // The page is rendered whole with the markers in place and then cut at them, so template
    // errors appear before any byte is sent.
    Response page = render(template_name, std::move(view), status);
    struct Part {
        std::size_t at;
        std::size_t slot;
    };
    std::vector<Part> parts;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const auto at = page.body.find(markers[i]);
        // A slot the template did not print has no place in the page, and its stream is dropped
        // without being run.
        if (at != std::string::npos) parts.push_back({at, i});
    }
    // The template may print the slots in another order than the caller listed them, and the cuts
    // below must run from front to back.
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.at < b.at; });
    auto texts = std::make_shared<std::vector<std::string>>();
    std::vector<BodyStream> streams;
    std::size_t from = 0;
    for (const Part& part : parts) {
        // With a marker of 40 characters found at 100, the text is characters 0 to 99 and `from`
        // becomes 140. The rest of the page follows after the loop, so there is one text more than
        // streams, and without any marker the single text is the whole page.
        texts->push_back(page.body.substr(from, part.at - from));
        streams.push_back(std::move(slots[part.slot].second));
        from = part.at + markers[part.slot].size();
    }
    texts->push_back(page.body.substr(from));
    page.body.clear();
    // Runs after the handler has returned, so it owns its texts and streams and must not refer to
    // locals of this function.
    page.stream = [texts, streams = std::move(streams)](const BodyWriter& write) {
        for (std::size_t i = 0; i < streams.size(); ++i) {
            write((*texts)[i]);
            streams[i](write);
        }
        write(texts->back());
    };
    return page;
}

Response RequestContext::json(const nlohmann::json& value, int status) const {
    return Response::json(value.dump(), status);
}

App::App(Config config, const std::filesystem::path& templates_folder)
    : config_(std::move(config)), renderer_(templates_folder) {}

std::size_t App::body_limit_for(const Request& head) const {
    const auto match = router_.match(head.method, head.path);
    std::string setting = "MAX_CONTENT_LENGTH";
    // The limit is chosen from the request head, before the body is read; a path without a route,
    // or a route without its own setting, uses MAX_CONTENT_LENGTH.
    if (match && !match->route->policy.body_limit_setting.empty()) {
        setting = match->route->policy.body_limit_setting;
    }
    return static_cast<std::size_t>(config_.integer(setting));
}

bool App::streams_body(const Request& head) const {
    const auto match = router_.match(head.method, head.path);
    return match && match->route->policy.stream_body;
}

Response App::error_response(RequestContext& ctx, int status, const std::string& sentence) {
    if (error_page_) return error_page_(ctx, status, sentence);
    return Response::text(sentence.empty() ? std::string(reason_phrase(status)) : sentence, status);
}

void App::save_session(RequestContext& ctx, Response& response) {
    // An unchanged session sends no cookie, so the browser keeps the one it has.
    if (!ctx.session().modified()) return;
    std::string cookie = config_.str("SESSION_COOKIE_NAME") + "=" +
                         sign_session(ctx.session(), config_.str("SECRET_KEY")) + "; Path=/";
    if (config_.flag("SESSION_COOKIE_HTTPONLY")) cookie += "; HttpOnly";
    // When a `cookie_secure_` function is set, it alone decides and the configured flag is not
    // consulted.
    if (cookie_secure_ ? cookie_secure_(ctx) : config_.flag("SESSION_COOKIE_SECURE")) {
        cookie += "; Secure";
    }
    const std::string same_site = config_.str("SESSION_COOKIE_SAMESITE");
    if (!same_site.empty()) cookie += "; SameSite=" + same_site;
    response.headers.emplace("Set-Cookie", cookie);
    response.headers.emplace("Vary", "Cookie");
}

Response App::handle(Request request, KeptConnection* kept) {
    Response response = handle_streamed(std::move(request), kept);
    if (response.stream) {
        std::string body;
        response.stream([&body](std::string_view piece) { body.append(piece); });
        // Releasing the stream also ends the request, closing its connection and removing its
        // uploads, so this has to follow the run above.
        response.stream = nullptr;
        response.body = std::move(body);
    }
    return response;
}

Response App::handle_streamed(Request request, KeptConnection* kept) {
    // Shared ownership lets a streamed response keep the request and its connection alive after
    // this function returns.
    auto owned = std::make_shared<RequestContext>(*this, std::move(request), kept);
    RequestContext& ctx = *owned;
    const auto match = router_.match(ctx.request_.method, ctx.request_.path);
    if (match && match->method_allowed) {
        ctx.endpoint_ = match->route->endpoint;
        ctx.route_ = match->route;
        ctx.view_args_ = match->args;
    }
    Response response;
    try {
        std::optional<Response> early;
        // The host check comes before the hooks, and the first answer stops the rest. Both run
        // before the 404 and 405 are decided, so they also see requests without a route.
        if (host_check_) early = host_check_(ctx);
        for (const auto& hook : before_) {
            if (early) break;
            early = hook(ctx);
        }
        if (early) {
            response = std::move(*early);
        } else if (!match) {
            throw HttpError(404);
        } else if (!match->method_allowed) {
            throw HttpError(405);
        } else {
            response = match->route->handler(ctx);
        }
    } catch (const HttpError& e) {
        response = error_response(ctx, e.status(), e.has_sentence() ? e.what() : std::string());
    } catch (const std::exception& e) {
        std::cerr << "Unhandled failure in " << ctx.request_.method << " " << ctx.request_.path
                  << ": " << e.what() << std::endl;
        // A failed request leaves nothing half-written: drop its connection before the page.
        ctx.close_db();
        // The empty sentence keeps the exception's text out of the response; it goes to standard
        // error only.
        response = error_response(ctx, 500, std::string());
    }
    finish(std::move(owned), response);
    return response;
}

Response App::refuse(Request request, int status, bool headers_read, KeptConnection* kept) {
    auto owned = std::make_shared<RequestContext>(*this, std::move(request), kept);
    RequestContext& ctx = *owned;
    Response response;
    try {
        std::optional<Response> early;
        // Without parsed headers there is no host to judge, so the check is skipped. The before
        // hooks are not run for a refusal.
        if (headers_read && host_check_) early = host_check_(ctx);
        response = early ? std::move(*early) : error_response(ctx, status, std::string());
    } catch (const std::exception& e) {
        std::cerr << "A refused request could not be answered: " << e.what() << std::endl;
        ctx.close_db();
        response = error_response(ctx, 500, std::string());
    }
    finish(std::move(owned), response);
    return response;
}

namespace {

// Ends a streamed request when its stream is done with: on the thread that ran the stream.
class RequestEnding {
public:
    explicit RequestEnding(std::function<void()> end) : end_(std::move(end)) {}
    // A copy would end the same request a second time.
    RequestEnding(const RequestEnding&) = delete;
    RequestEnding& operator=(const RequestEnding&) = delete;
    ~RequestEnding() { end_(); }

private:
    std::function<void()> end_;
};

}  // namespace

void App::finish(std::shared_ptr<RequestContext> owned, Response& response) {
    RequestContext& ctx = *owned;
    // The after hooks run before the cookie is made, so their changes to the session are still
    // saved.
    for (const auto& hook : after_) hook(ctx, response);
    save_session(ctx, response);
    if (ctx.request_.method == "HEAD") {
        // The head of a streamed answer stays that of a stream; its body is never made.
        response.body.clear();
        if (response.stream) response.stream = [](const BodyWriter&) {};
    }
    // A plain body is already complete, so the connection and uploads can go before it is sent.
    if (!response.stream) {
        end(ctx);
        return;
    }
    // The stream holds the ending, which therefore runs when the last copy of the stream is
    // destroyed, also if writing failed or never began. The App must outlive the stream, since
    // `this` is captured.
    auto ending = std::make_shared<RequestEnding>([this, owned] { end(*owned); });
    response.stream = [stream = std::move(response.stream), ending](const BodyWriter& write) {
        stream(write);
    };
}

void App::end(RequestContext& ctx) {
    for (const auto& hook : teardown_) {
        // This can run inside a destructor, where an escaping exception would terminate the
        // program. Guarding each hook also lets the remaining hooks, the close and the file
        // removal go on.
        try {
            hook(ctx);
        } catch (const std::exception& e) {
            std::cerr << "Request teardown failed: " << e.what() << std::endl;
        }
    }
    try {
        ctx.close_db();
    } catch (const std::exception& e) {
        std::cerr << "A request's connection could not be closed: " << e.what() << std::endl;
    }
    // Last, so that teardown hooks can still read the uploads; a handler that wants to keep a
    // streamed file has to move or copy it before this point.
    discard_uploads(ctx.request_);
}

}  // namespace quorvanta::web
