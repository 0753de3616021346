#pragma once
/// The session as a signed cookie: a JSON document, its HMAC-SHA256 keyed by the application's
/// secret, both in URL-safe Base64. A cookie that does not verify is an empty session.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta::web {

class Session {
public:
    Session() = default;
    explicit Session(nlohmann::json data) : data_(std::move(data)) {}

    bool contains(const std::string& key) const { return data_.contains(key); }
    std::string get_string(const std::string& key) const;
    void set(const std::string& key, nlohmann::json value);
    void erase(const std::string& key);
    bool modified() const { return modified_; }
    bool empty() const { return data_.empty(); }
    const nlohmann::json& data() const { return data_; }

    /// Appends a one-time message shown on the next rendered page.
    void flash(const std::string& category, const std::string& message);
    /// Takes the pending messages as (category, message) pairs.
    std::vector<std::pair<std::string, std::string>> take_flashes();

private:
    nlohmann::json data_ = nlohmann::json::object();
    bool modified_ = false;
};

/// The cookie value for a session.
std::string sign_session(const Session& session, std::string_view secret);
/// The session a cookie carries; an empty session when it does not verify.
Session open_session(std::string_view cookie, std::string_view secret);

}  // namespace quorvanta::web
