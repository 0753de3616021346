#pragma once
/// A scripted SimpleFIN Bridge on loopback and the configuration that points the client at it.

#include <nlohmann/json.hpp>
#include <string>

#include "core/config.hpp"
#include "support/fake_https.hpp"

namespace quorvanta {

class FakeBridge {
public:
    static constexpr const char* HOST = "bridge.simplefin.test";
    /// An access URL whose credentials need percent-decoding: "demo" and "s3cr:t".
    static constexpr const char* ACCESS_URL =
        "https://demo:s3cr%3At@bridge.simplefin.test/simplefin/";
    static constexpr const char* CLAIM_URL = "https://bridge.simplefin.test/simplefin/claim/T0KEN";

    FakeBridge() : server_({HOST, "other.simplefin.test"}) {}

    FakeHttpsServer& server() { return server_; }
    /// Overrides of `create_app` (and keys of a hand-made configuration) that send the client
    /// here: the accepted host, the transport and the shortest time-out.
    nlohmann::json overrides() const {
        nlohmann::json values = server_.overrides();
        values["SIMPLEFIN_ALLOWED_HOSTS"] = HOST;
        values["SIMPLEFIN_TIMEOUT_SECONDS"] = 5;
        return values;
    }
    Config config() const {
        Config config;
        const nlohmann::json values = overrides();
        for (const auto& [key, value] : values.items()) config.set(key, value);
        return config;
    }

    /// The Setup Token that stands for `claim_url`.
    static std::string setup_token(const std::string& claim_url = CLAIM_URL);

    /// Answers the claim with `access_url` as plain text.
    void answer_claim(const std::string& access_url = ACCESS_URL);
    /// Answers every accounts request with `reply` (a JSON object).
    void answer_accounts(const nlohmann::json& reply);
    /// Answers every accounts request with the status and body given.
    void fail_accounts(int status, const std::string& body = "");

private:
    FakeHttpsServer server_;
};

}  // namespace quorvanta
