#pragma once
/// The policy every request passes: trusted host, access guard, the local-only refusals, drain
/// and erasure refusals, the form token and the write lease on every POST, then the security
/// headers; plus the error pages, the shared page values and the health endpoint. What differs
/// by route is read from the matched route's declared policy (web::RoutePolicy).

#include <string>
#include <string_view>
#include <vector>

#include "web/app.hpp"

namespace quorvanta::shell {

/// Answered with 400 for a request whose host name is not trusted.
inline constexpr std::string_view UNTRUSTED_HOST_PAGE =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Untrusted host · "
    "Quorvanta</title><h1>This address is not trusted</h1><p>Open Quorvanta from its installed "
    "local address.</p></html>";

/// Answered with 500 when even the branded error page cannot be rendered.
inline constexpr std::string_view RECOVERY_FALLBACK_PAGE =
    "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><title>Quorvanta needs recovery</title><h1>"
    "Quorvanta could not open the local profile</h1><p>No repair was attempted. Restart "
    "Quorvanta, then use Recovery or the support diagnostics in Settings. The local "
    "startup/server logs may help support diagnose a database or storage failure.</p></html>";

inline constexpr std::string_view FORM_EXPIRED =
    "The form expired. Refresh the page and try again.";
inline constexpr std::string_view BODY_TOO_LARGE =
    "Receipt or import file is too large (12 MB maximum).";

/// Whether a host name (without port) matches the trusted list; entries beginning with "."
/// admit the bare name and every name under it.
bool is_trusted_host(std::string_view host, const std::vector<std::string>& trusted);
/// Whether an address parses as an IP address in 127.0.0.0/8 or ::1.
bool is_loopback_address(std::string_view address);

/*
** Registers the request policy on the application: the host check (which also answers requests
** the transport refuses), the before-request guard, the teardown that releases the write lease,
** the header hook, the session cookie's Secure rule, the error pages, the ten shared page values
** (with the navigation of the routes that declare an entry), the folder of streamed uploads,
** `GET /health` and the `static` endpoint.
*/
void install_request_policy(web::App& app, const std::filesystem::path& static_folder);

}  // namespace quorvanta::shell
