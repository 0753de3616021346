#pragma once
/// The SimpleFIN Bridge client, strictly read-only: the accepted hosts and the URL rules, the
/// Setup Token and its claim, and the accounts request with the bridge's error texts. Every
/// failure is a SimpleFinError with a sentence that is safe to show.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bank/simplefin_common.hpp"
#include "core/config.hpp"
#include "core/http_client.hpp"
#include "core/url.hpp"

namespace quorvanta::bank {

/// The accepted bridge hosts when `SIMPLEFIN_ALLOWED_HOSTS` is absent or empty.
inline constexpr std::string_view DEFAULT_BRIDGE_HOSTS[] = {"bridge.simplefin.org",
                                                            "beta-bridge.simplefin.org"};

/// The reply of one accounts request.
struct SimpleFinResponse {
    std::vector<nlohmann::json> accounts;     ///< the object items of `accounts`
    std::vector<std::string> errors;          ///< the bridge's error messages, cleaned
    std::vector<nlohmann::json> connections;  ///< the object items of `connections`
};

/// Anything that answers the accounts request (the bridge client, or a caller's stand-in).
class SimpleFinAccountSource {
public:
    virtual ~SimpleFinAccountSource() = default;
    /// Accounts with the transactions posted from `start_date` through `end_date` (UTC days).
    virtual SimpleFinResponse accounts(std::optional<std::chrono::sys_days> start_date,
                                       std::optional<std::chrono::sys_days> end_date,
                                       bool balances_only) = 0;
};

/// Functions an embedding caller supplies in place of the network.
struct SimpleFinHooks {
    /// Given the pasted Setup Token, returns the access URL.
    std::function<std::string(const std::string& setup_token)> claim;
    /// Given the access URL, returns the object that answers the accounts request.
    std::function<std::unique_ptr<SimpleFinAccountSource>(const std::string& access_url)> client;
};

/// `SIMPLEFIN_ALLOWED_HOSTS` (a comma-separated text or a list), trimmed and case-folded, empty
/// entries dropped; the default pair when nothing remains.
std::vector<std::string> allowed_hosts(const Config& config);

/// The request time-out: `SIMPLEFIN_TIMEOUT_SECONDS` (30 when absent) clamped to 5..120.
int configured_timeout_seconds(const Config& config);

/*
** The URL rules for a claim URL (`access_url` false: no credentials allowed) or an access URL
** (credentials required). Returns the parts. Throws SimpleFinError "SimpleFIN returned an
** invalid Bridge URL.", "The setup token did not point to an approved SimpleFIN Bridge host.",
** "SimpleFIN returned an access URL without credentials." or "The SimpleFIN claim URL
** unexpectedly contained credentials."
*/
url::Parts validated_bridge_url(std::string_view value, const Config& config, bool access_url);

/// The claim URL a pasted Setup Token stands for, checked by the URL rules.
std::string decode_setup_token(std::string_view setup_token, const Config& config);

/*
** Exchanges the one-time Setup Token for the access URL (through `hooks.claim` when given,
** without any network access). Stores nothing. Throws SimpleFinError or SimpleFinApiError.
*/
std::string claim_setup_token(const Config& config, std::string_view setup_token,
                              const SimpleFinHooks& hooks = {});

/// The bridge's error messages in a reply body: `errlist`, else `errors`, the first 25 items,
/// each cleaned and cut to 240 characters, empty ones dropped.
std::vector<std::string> response_errors(std::string_view body);

/// The error text of a failed answer: the fixed sentence for "no connections available", else
/// the messages joined by "; " and cut to 300, else `fallback`.
std::string api_error_message(std::string_view body, std::string_view fallback);

/// Reads an accounts reply body. Throws SimpleFinError "SimpleFIN Bridge returned invalid JSON."
/// or "SimpleFIN Bridge returned an invalid account list."
SimpleFinResponse parse_accounts_reply(std::string_view body);

/// Talks to the bridge with one access URL; validated when made.
class SimpleFinClient : public SimpleFinAccountSource {
public:
    /// Throws the URL rules' SimpleFinError; the time-out is clamped to 5..120 seconds.
    SimpleFinClient(const Config& config, std::string access_url, int timeout_seconds = 30);

    SimpleFinResponse accounts(std::optional<std::chrono::sys_days> start_date = std::nullopt,
                               std::optional<std::chrono::sys_days> end_date = std::nullopt,
                               bool balances_only = false) override;

private:
    url::Parts access_;
    http::Transport transport_;
    int timeout_seconds_;
};

/// The client the synchronisation uses: `hooks.client` when given, else a SimpleFinClient with
/// the configured time-out.
std::unique_ptr<SimpleFinAccountSource> simplefin_client(const Config& config,
                                                         const std::string& access_url,
                                                         const SimpleFinHooks& hooks = {});

}  // namespace quorvanta::bank
