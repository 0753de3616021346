/*
 * Decides who may use the application and on what terms, and fills in what responses and pages
 * share. install_request_policy registers the functions here as hooks around every route. The
 * guard settles ctx.access, which the header hook, the cookie rule and the page values read
 * afterwards. On a POST it also checks the session's form token, which page_values created, and
 * takes the maintenance lease into ctx.write_lease until the teardown drops it. Refusals are
 * thrown as HttpError and worded by error_page, except the host refusal, which is a fixed
 * response.
 */
#include "shell/request_policy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "shell/maintenance_lock.hpp"
#include "shell/profile/profile.hpp"
#include "shell/profile/profile_security.hpp"

namespace quorvanta::shell {

namespace {

using web::RequestContext;
using web::Response;

// The nonce placeholder is filled in for each response by security_headers, so an inline script
// runs only when it carries that response's nonce. Inline styles are allowed without one.
constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src "
    "'self' 'nonce-{csp_nonce}'; connect-src 'self'; frame-src 'none'; object-src 'none'; "
    "base-uri 'self'; frame-ancestors 'none'; form-action 'self'";

// For an identity header that comes from any address but the configured proxy: a client can write
// any header it likes, so the header counts only when the proxy sent it.
constexpr std::string_view PROXY_ONLY_IDENTITY =
    "Quorvanta accepts a Tailscale identity only from its exact configured Serve proxy.";
constexpr std::string_view IDENTITY_NOT_AUTHORIZED =
    "This Tailscale identity is not authorized for this Quorvanta household. Open Settings "
    "locally to add it.";
// For a request with no identity that is neither a valid startup probe nor from a loopback
// address.
constexpr std::string_view REMOTE_ONLY_THROUGH_PROXY =
    "Quorvanta accepts remote requests only through its configured Tailscale Serve proxy.";
// Chosen by the guard when the drain state is DRAIN_AWAITING_RESTORE; any other active drain gets
// UPDATE_DRAIN.
constexpr std::string_view RESTORE_DRAIN =
    "A queued profile restore is awaiting restart. No financial changes are accepted until it "
    "is applied or cancelled.";
constexpr std::string_view UPDATE_DRAIN =
    "A software update is completing its startup health check. No financial changes are "
    "accepted until it is confirmed or rolled back.";
constexpr std::string_view ERASURE_QUEUED =
    "Profile erasure is awaiting restart. No financial changes are accepted until it is "
    "applied or cancelled.";

// One row of the error page's wording. A status without a row keeps the general heading and,
// lacking a sentence, its reason phrase.
struct ErrorText {
    int status;
    const char* heading;
    // Used when the refusal gave no sentence. It is empty for 413 because error_page puts
    // BODY_TOO_LARGE there.
    const char* standard_detail;
};

// Headings of the error page; the detail is the refusal's own sentence when it gave one.
constexpr ErrorText ERROR_TEXTS[] = {
    {400, "That request could not be completed", "The request could not be understood."},
    {403, "This action is not available here", "You do not have permission to open this address."},
    {404, "That page was not found",
     "Nothing is stored at this address. Check the link and try again."},
    {405, "That request could not be completed",
     "This address does not accept that kind of request."},
    {413, "That file is too large", ""},
    {414, "That request could not be completed", "The address is too long."},
    {429, "Quorvanta is busy", "Another analysis is running. Try again shortly."},
    {503, "Quorvanta is finishing maintenance", "Try again shortly."},
};

// Shown for status 500 in place of the sentence passed in, so internal error text stays off the
// page.
constexpr std::string_view UNEXPECTED_DETAIL =
    "Your data was not intentionally changed. Try the overview again, or download privacy-safe "
    "support diagnostics from Settings.";

// Any access that is not local counts, the startup health probe included. The answer depends on
// the guard having set ctx.access.
bool is_tailscale(const RequestContext& ctx) { return !ctx.access.is_local(); }

// The lease and both drain checks take their path from here, so they look at the same lock.
std::filesystem::path lock_path(const RequestContext& ctx) {
    return ctx.config().path("MAINTENANCE_LOCK_PATH");
}

// Gives the lease's operation text something to name even when the endpoint is empty.
std::string endpoint_or_path(const RequestContext& ctx) {
    return ctx.endpoint().empty() ? ctx.request().path : ctx.endpoint();
}

// Translates the route's declared pass into the lease's own type. Anything but restore_only
// becomes none, so a new value gets no pass until it is mapped here.
DrainPass lease_drain_pass(const web::RoutePolicy& policy) {
    return policy.drain_pass == web::DrainPass::restore_only ? DrainPass::restore_only
                                                             : DrainPass::none;
}

// Takes the maintenance lease without waiting and keeps it until the teardown; a refusal
// answers 503 with the lease's own sentence.
void hold_lease(RequestContext& ctx, const std::string& operation) {
    // Only MaintenanceBusy turns into a 503; other exceptions go on to the caller.
    try {
        ctx.write_lease = std::make_shared<MaintenanceLease>(exclusive_maintenance(
            lock_path(ctx), operation, false, lease_drain_pass(ctx.policy())));
    } catch (const MaintenanceBusy& e) {
        throw HttpError(503, e.what());
    }
}

// The host check, first of all: the request's host name must be one the configuration trusts.
std::optional<Response> host_check(RequestContext& ctx) {
    if (is_trusted_host(ctx.request().host_name(), ctx.config().list("TRUSTED_HOSTS"))) {
        return std::nullopt;
    }
    // Returned rather than thrown, with a fixed page, so this answer needs no profile data.
    return Response::html(std::string(UNTRUSTED_HOST_PAGE), 400);
}

// The access guard: who is asking, and the refusals that depend on it.
std::optional<Response> guard(RequestContext& ctx) {
    const auto& config = ctx.config();
    const auto& request = ctx.request();
    const bool loopback = is_loopback_address(request.remote_addr);
    // A header of blanks only is trimmed to nothing and counts as no identity.
    const std::string login = text::trim(request.header("Tailscale-User-Login"));
    const std::string proxy = config.str("TAILSCALE_TRUSTED_PROXY_IP");
    // The addresses are compared as text, so the setting must be spelled as the transport reports
    // it: "0:0:0:0:0:0:0:1" does not match "::1".
    const bool from_proxy =
        config.flag("TAILSCALE_SERVE_ENABLED") && !proxy.empty() && request.remote_addr == proxy;
    const std::string checkout = config.str("STARTUP_CHECKOUT_ID");
    const std::string probe = request.header("X-Quorvanta-Startup-Probe");
    // The probe needs every one of these: the health endpoint, no identity, the proxy's address,
    // and a header equal to a configured checkout id. An empty id or header cannot match.
    const bool health_probe = ctx.endpoint() == "health" && login.empty() && from_proxy &&
                              !checkout.empty() && !probe.empty() &&
                              crypto::constant_time_equals(probe, checkout);

    // A request that carries an identity is judged by it alone: a refusal here does not fall
    // through to the loopback branch.
    if (!login.empty()) {
        if (!from_proxy) throw HttpError(403, std::string(PROXY_ONLY_IDENTITY));
        if (!is_tailscale_user_authorized(ctx.db(), login,
                                          config.list("TAILSCALE_ALLOWED_USERS"))) {
            throw HttpError(403, std::string(IDENTITY_NOT_AUTHORIZED));
        }
        // Case folding gives one person the same identity however the login is capitalised.
        ctx.access = {web::Access::Kind::tailscale, text::casefold(login)};
    } else if (health_probe) {
        ctx.access = {web::Access::Kind::tailscale, "Startup health probe"};
    } else if (loopback) {
        ctx.access = {web::Access::Kind::local, "Local computer"};
    } else {
        throw HttpError(403, std::string(REMOTE_ONLY_THROUGH_PROXY));
    }

    // Must follow the branches above, since it reads the access they set.
    const web::RoutePolicy& policy = ctx.policy();
    if (policy.local_only && !ctx.access.is_local()) {
        throw HttpError(403, policy.local_only_refusal);
    }

    // Other methods skip the drain, erasure and token checks, and take a lease only when their
    // route declares one, under the name it declares.
    if (ctx.method() != "POST") {
        if (!policy.lease.empty()) hold_lease(ctx, policy.lease);
        return std::nullopt;
    }

    // A route with the restore_only pass gets through while a restore is awaited, but during any
    // other drain it is refused like the rest.
    if (update_drain_active(lock_path(ctx))) {
        const std::string state = maintenance_drain_state(lock_path(ctx));
        const bool restore_drain = state == DRAIN_AWAITING_RESTORE;
        if (!(restore_drain && policy.drain_pass == web::DrainPass::restore_only)) {
            throw HttpError(503, std::string(restore_drain ? RESTORE_DRAIN : UPDATE_DRAIN));
        }
    }
    std::error_code ignored;
    // The file's presence is the signal; its content is not read here.
    if (std::filesystem::exists(config.path("PROFILE_ERASURE_REQUEST_PATH"), ignored) &&
        !policy.allowed_during_erasure) {
        throw HttpError(503, std::string(ERASURE_QUEUED));
    }

    const std::string expected = ctx.session().get_string("csrf_token");
    std::optional<std::string> supplied = ctx.form_value("csrf_token");
    // The header is consulted only when the form field is absent. A field sent empty is refused,
    // even beside a good header.
    if (!supplied && request.has_header("X-CSRF-Token")) supplied = request.header("X-CSRF-Token");
    // A session that has no token yet refuses every POST; without the check for an empty expected
    // value, there would be nothing to compare against.
    if (expected.empty() || !supplied || supplied->empty() ||
        !crypto::constant_time_equals(*supplied, expected)) {
        throw HttpError(400, std::string(FORM_EXPIRED));
    }

    // The write lease also covers the maintenance operation the route runs as.
    hold_lease(ctx, "interactive request " + endpoint_or_path(ctx));
    // An empty result lets the request go on to its route, now holding the lease.
    return std::nullopt;
}

void security_headers(RequestContext& ctx, Response& response) {
    response.set_default_header("X-Content-Type-Options", "nosniff");
    response.set_default_header("X-Frame-Options", "DENY");
    response.set_default_header("Referrer-Policy", "same-origin");
    std::string policy(CONTENT_SECURITY_POLICY);
    // 11 is the length of "{csp_nonce}". The placeholder must stay in the constant: without it
    // find gives npos and replace throws std::out_of_range.
    policy.replace(policy.find("{csp_nonce}"), 11, ctx.csp_nonce());
    response.set_default_header("Content-Security-Policy", policy);
    // Serve can forward a browser's HTTPS request as plain HTTP, so remote access counts as HTTPS
    // too. The age is 365 days in seconds.
    if (ctx.request().is_https || is_tailscale(ctx)) {
        response.set_default_header("Strict-Transport-Security", "max-age=31536000");
    }
    // The static handler sets an hour of public caching itself; other answers may hold household
    // data and must not be stored.
    if (ctx.endpoint() != "static") response.set_default_header("Cache-Control", "no-store");
}

// The values every page receives; the ledger adds the two entry choices (categories and
// accounts) through its own page-value provider.
void page_values(RequestContext& ctx, nlohmann::json& view) {
    const auto& config = ctx.config();
    std::string token = ctx.session().get_string("csrf_token");
    // Created when a page is first rendered and then reused for the session, so forms already open
    // in other tabs stay valid. The guard compares a POST against this value.
    if (token.empty()) {
        token = crypto::token_urlsafe(32);
        ctx.session().set("csrf_token", token);
    }
    Db& db = ctx.db();
    view["csp_nonce"] = ctx.csp_nonce();
    view["csrf_token"] = token;
    view["profile_preferences"] =
        profile_preferences(db, config.flag("BACKUP_STATUS_DEFAULT_ENABLED")).to_json();
    view["application_version"] = config.str("APPLICATION_VERSION");
    view["household_profile"] =
        household_profile(db, config.list("TAILSCALE_ALLOWED_USERS")).to_json();
    // A missing startup result becomes JSON null, so the key is present either way.
    view["profile_erasure_startup_result"] = config.has("PROFILE_ERASURE_STARTUP_RESULT")
                                                 ? config.at("PROFILE_ERASURE_STARTUP_RESULT")
                                                 : nlohmann::json();
    view["receipt_recovery_startup_result"] = config.has("RECEIPT_TOMBSTONE_STARTUP_RESULT")
                                                  ? config.at("RECEIPT_TOMBSTONE_STARTUP_RESULT")
                                                  : nlohmann::json();
    view["quorvanta_access"] = {{"kind", ctx.access.kind_name()},
                                {"identity", ctx.access.identity},
                                {"remote", is_tailscale(ctx)}};

    // The registered pages that declare a navigation entry, by their order.
    std::vector<const web::Route*> linked;
    // Holds pointers to the routes rather than copies; they are used only within this call.
    for (const auto& route : ctx.app().router().routes()) {
        if (!route.policy.nav.label.empty()) linked.push_back(&route);
    }
    // A stable sort keeps routes of equal order as the router lists them: orders 20, 10, 10 give
    // the first 10, the second 10, then 20.
    std::stable_sort(linked.begin(), linked.end(), [](const web::Route* a, const web::Route* b) {
        return a->policy.nav.order < b->policy.nav.order;
    });
    // Starts as an array so that no entries gives [] rather than null.
    nlohmann::json navigation = nlohmann::json::array();
    for (const web::Route* route : linked) {
        navigation.push_back({{"href", ctx.url_for(route->endpoint)},
                              {"label", route->policy.nav.label},
                              {"current", ctx.endpoint() == route->endpoint}});
    }
    view["has_navigation"] = !navigation.empty();
    view["navigation"] = navigation;
}

Response error_page(RequestContext& ctx, int status, const std::string& sentence) {
    std::string heading = "Quorvanta hit an unexpected problem";
    std::string detail(UNEXPECTED_DETAIL);
    if (status != 500) {
        heading = "That request could not be completed";
        detail = sentence.empty() ? std::string(web::reason_phrase(status)) : sentence;
        // The heading comes from the table even when the refusal has its own sentence. A 403 from
        // the guard shows the table's heading above the guard's sentence; a 404 without one shows
        // both table texts.
        for (const auto& text : ERROR_TEXTS) {
            if (text.status != status) continue;
            heading = text.heading;
            if (sentence.empty()) detail = text.standard_detail;
        }
        // Replaces any sentence passed in, so the size limit is worded the same everywhere.
        if (status == 413) detail = std::string(BODY_TOO_LARGE);
    }
    nlohmann::json view = {{"error_code", status},
                           {"error_heading", heading},
                           {"error_detail", detail},
                           {"page_title", heading}};
    try {
        return ctx.render("error.html", view, status);
    } catch (const std::exception& e) {
        if (status != 500) {
            // The branded page needs the profile; fall back to the recovery page's rules.
            std::cerr << "The error page could not be rendered: " << e.what() << std::endl;
        }
        std::cerr << "The branded error page could not read profile data: " << e.what()
                  << std::endl;
        // The fallback answers 500 whatever the first status was, so a 404 whose page cannot be
        // rendered also ends as 500.
        Response fallback = Response::html(std::string(RECOVERY_FALLBACK_PAGE), 500);
        fallback.set_header("Cache-Control", "no-store");
        return fallback;
    }
}

Response health(RequestContext& ctx) {
    Db& db = ctx.db();
    // Proves the database answers before "ok" is reported; a failure throws instead.
    db.query("SELECT 1");
    const auto& config = ctx.config();
    nlohmann::json answer = {{"application", "quorvanta"},
                             {"status", "ok"},
                             {"version", 1},
                             {"application_version", config.str("APPLICATION_VERSION")}};
    const std::string checkout = config.str("STARTUP_CHECKOUT_ID");
    const std::string probe = ctx.request().header("X-Quorvanta-Startup-Probe");
    // Startup details go only to a caller that knows the checkout id. The guard's proxy condition
    // is not repeated, so a local request with the right header gets them too.
    if (!checkout.empty() && !probe.empty() && crypto::constant_time_equals(probe, checkout)) {
        const auto key = db.scalar("SELECT profile_key FROM household_profile WHERE id = 1");
        const std::string profile_key = key.is_null() ? std::string() : key.as_text();
        // The fingerprint is the first 16 hex digits of the key's SHA-256, enough to compare
        // profiles without sending the key. A null or empty key gives an empty fingerprint.
        answer["startup"] = {
            {"checkout_id", checkout},
            {"profile_fingerprint",
             profile_key.empty() ? std::string() : crypto::sha256_hex(profile_key).substr(0, 16)},
            {"access_mode",
             config.flag("TAILSCALE_SERVE_ENABLED") ? "tailscale_serve" : "local_only"}};
    }
    return ctx.json(answer);
}

// The match is case-sensitive, and an unlisted extension is sent as plain bytes. With nosniff set,
// browsers refuse a style sheet or script of the wrong type, so a new kind of asset needs a line
// here.
std::string static_content_type(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/vnd.microsoft.icon";
    if (ext == ".json") return "application/json";
    if (ext == ".woff2") return "font/woff2";
    return "application/octet-stream";
}

}  // namespace

bool is_trusted_host(std::string_view host, const std::vector<std::string>& trusted) {
    const std::string name = text::ascii_lower(host);
    if (name.empty()) return false;
    for (const auto& raw : trusted) {
        const std::string entry = text::ascii_lower(raw);
        // Skipping blank entries also makes front() below valid.
        if (entry.empty()) continue;
        if (entry.front() == '.') {
            // For ".example.test", "example.test" equals the entry without its dot and
            // "a.example.test" ends with all of it. "badexample.test" fails, because the dot is
            // part of the compared ending.
            if (name == std::string_view(entry).substr(1) ||
                (name.size() > entry.size() && name.ends_with(entry))) {
                return true;
            }
        } else if (name == entry) {
            return true;
        }
    }
    return false;
}

bool is_loopback_address(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr),
                          std::begin(loopback.s6_addr));
    }
    return false;
}

void install_request_policy(web::App& app, const std::filesystem::path& static_folder) {
    app.host_check(host_check);
    app.before_request(guard);
    // Resetting an empty pointer does nothing, so requests that took no lease need no special
    // case.
    app.teardown([](RequestContext& ctx) { ctx.write_lease.reset(); });
    app.after_request(security_headers);
    app.cookie_secure([](RequestContext& ctx) {
        return ctx.config().flag("SESSION_COOKIE_SECURE") || ctx.request().is_https ||
               is_tailscale(ctx);
    });
    app.error_pages(error_page);
    app.context_processor(page_values);
    app.set_upload_folder(app.config().path("MANAGED_SCRATCH_DIR"));
    app.route({"GET"}, "/health", "health", health);
    // Resolved once and captured by value, because the handler outlives this call.
    const std::filesystem::path root = std::filesystem::weakly_canonical(static_folder);
    app.route({"GET"}, "/static/<path:filename>", "static", [root](RequestContext& ctx) {
        const std::filesystem::path wanted =
            std::filesystem::weakly_canonical(root / ctx.view_arg("filename"));
        // Both paths are resolved first, so ".." and links are gone, then compared by component.
        // With root /srv/static, "../app.db" becomes /srv/app.db and stops matching at "static";
        // /srv/static-old differs there too.
        const auto [end, _] = std::mismatch(root.begin(), root.end(), wanted.begin(), wanted.end());
        std::error_code ec;
        // The error_code form reports false instead of throwing, so folders, missing files and
        // unreadable paths all end as 404.
        if (end != root.end() || !std::filesystem::is_regular_file(wanted, ec))
            throw HttpError(404);
        Response response;
        response.file = wanted;
        response.set_header("Content-Type", static_content_type(wanted));
        response.set_header("Cache-Control", "public, max-age=3600");
        return response;
    });
}

}  // namespace quorvanta::shell
