#pragma once
/// The server entry: builds the application, then serves it on the local computer.

#include "shell/config.hpp"
#include "web/app.hpp"

namespace quorvanta::app {

/// What `run` decided from the environment, or the sentence it stops with.
struct ServeSettings {
    std::string host = "127.0.0.1";
    int port = 7337;
    bool development = false;
    int threads = 6;
};

/// True for 127.0.0.0/8, ::1 and the name localhost in any letter case.
bool is_loopback_host(std::string_view host);

/*
** Reads FINANCE_HOST, FINANCE_PORT, FINANCE_TRUST_TAILSCALE_SERVE, FINANCE_DEV_SERVER and
** FINANCE_SERVER_THREADS. Throws StartupError with the sentence the process stops with.
*/
ServeSettings serve_settings(const Environment& env);

/// Serves the application until the server stops (the entry's `run()`).
void run(web::App& app, const Environment& env);

}  // namespace quorvanta::app
