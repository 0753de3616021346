/*
 * Keeps a session as a JSON object and turns it into a signed cookie value and back. sign_session
 * encodes the JSON and appends a signature over the encoded text; open_session checks that
 * signature before it decodes anything. Changes set a modified flag, which a freshly opened
 * session starts without.
 */
#include "web/session.hpp"

#include "core/crypto.hpp"

namespace quorvanta::web {

namespace {

// Mixed into the signed text, so a signature made with the same secret for another purpose does
// not pass as a session.
constexpr std::string_view SIGNING_CONTEXT = "quorvanta-session-v1";

std::string signature(std::string_view payload, std::string_view secret) {
    return crypto::base64url_encode(
        crypto::hmac_sha256(secret, std::string(SIGNING_CONTEXT) + "." + std::string(payload)));
}

}  // namespace

std::string Session::get_string(const std::string& key) const {
    const auto it = data_.find(key);
    // A missing key and a value that is not a string both give an empty string.
    return it != data_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Session::set(const std::string& key, nlohmann::json value) {
    data_[key] = std::move(value);
    modified_ = true;
}

void Session::erase(const std::string& key) {
    if (data_.erase(key)) modified_ = true;
}

void Session::flash(const std::string& category, const std::string& message) {
    auto& list = data_["_flashes"];
    // A new key starts as null; that, or a value of another type, is replaced by an empty list.
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back({category, message});
    modified_ = true;
}

std::vector<std::pair<std::string, std::string>> Session::take_flashes() {
    std::vector<std::pair<std::string, std::string>> out;
    const auto it = data_.find("_flashes");
    if (it == data_.end()) return out;
    if (it->is_array()) {
        for (const auto& item : *it) {
            // Entries of another shape are skipped, and the whole list is still removed below.
            if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
                out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
            }
        }
    }
    data_.erase(it);
    modified_ = true;
    return out;
}

std::string sign_session(const Session& session, std::string_view secret) {
    const std::string payload = crypto::base64url_encode(session.data().dump());
    return payload + "." + signature(payload, secret);
}

Session open_session(std::string_view cookie, std::string_view secret) {
    // The URL-safe alphabet has no dot, so the last one separates payload and signature.
    const auto dot = cookie.rfind('.');
    if (dot == std::string_view::npos || secret.empty()) return Session();
    const std::string_view payload = cookie.substr(0, dot);
    if (!crypto::constant_time_equals(signature(payload, secret), cookie.substr(dot + 1))) {
        return Session();
    }
    std::string decoded;
    if (!crypto::base64url_decode(payload, decoded)) return Session();
    // With exceptions off, bad JSON comes back as a discarded value.
    auto data = nlohmann::json::parse(decoded, nullptr, false);
    if (data.is_discarded() || !data.is_object()) return Session();
    return Session(std::move(data));
}

}  // namespace quorvanta::web
