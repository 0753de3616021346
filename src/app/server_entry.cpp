/*
 * Turns the process environment into checked listening settings and hands them to the web server.
 * `run` calls `serve_settings`, which takes host, port and thread count in turn and throws
 * StartupError at the first value it refuses, so the server is not started on a half-checked
 * configuration. The helpers work on the Environment map passed in and keep no state.
 */
#include "app/server_entry.hpp"

#include <arpa/inet.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "shell/request_policy.hpp"
#include "shell/route_helpers.hpp"
#include "web/server.hpp"

namespace quorvanta::app {

namespace {

std::string env_value(const Environment& env, const std::string& name,
                      const std::string& fallback) {
    const auto it = env.find(name);
    // A variable that is present but empty counts as set; the fallback stands in for an absent
    // name only.
    return it == env.end() ? fallback : it->second;
}

bool switch_on(const Environment& env, const std::string& name) {
    const auto it = env.find(name);
    return it != env.end() && text::is_truthy(it->second);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    // Text that parses as an IPv4 or IPv6 literal is judged by its address, other text only by the
    // name comparison below. No name is looked up, so another host name gives false even if it
    // would resolve to 127.0.0.1.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return shell::is_loopback_address(text);
    }
    return text::ascii_lower(text) == "localhost";
}

ServeSettings serve_settings(const Environment& env) {
    ServeSettings settings;
    settings.host = env_value(env, "FINANCE_HOST", "127.0.0.1");
    const auto port = parse_whole_number(env_value(env, "FINANCE_PORT", "7337"));
    // The range is checked before the cast narrows the number to int: 0 and 65535 pass, 65536
    // stops start-up.
    if (!port || *port < 0 || *port > 65535) {
        throw StartupError("FINANCE_PORT must be a whole number from 0 to 65535.");
    }
    settings.port = static_cast<int>(*port);
    if (!is_loopback_host(settings.host) && !switch_on(env, "FINANCE_TRUST_TAILSCALE_SERVE")) {
        throw StartupError(
            "Quorvanta has no remote-user authentication and refuses to bind outside the local "
            "computer. Use 127.0.0.1/localhost, or explicitly enable the Tailscale Serve identity "
            "guard before binding to the WSL interface.");
    }
    // Returns before FINANCE_SERVER_THREADS is read, so a malformed thread count cannot stop a
    // development start.
    if (switch_on(env, "FINANCE_DEV_SERVER")) {
        settings.development = true;
        settings.threads = 0;
        return settings;
    }
    const auto threads = parse_whole_number(env_value(env, "FINANCE_SERVER_THREADS", "6"));
    if (!threads) throw StartupError("FINANCE_SERVER_THREADS must be a whole number.");
    if (*threads < 2 || *threads > 32)
        throw StartupError("FINANCE_SERVER_THREADS must be between 2 and 32.");
    settings.threads = static_cast<int>(*threads);
    return settings;
}

void run(web::App& app, const Environment& env) {
    const ServeSettings settings = serve_settings(env);
    web::serve(app, {settings.host, settings.port, settings.threads});
}

}  // namespace quorvanta::app
