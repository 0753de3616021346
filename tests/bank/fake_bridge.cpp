#include "fake_bridge.hpp"

#include "core/crypto.hpp"

namespace quorvanta {

std::string FakeBridge::setup_token(const std::string& claim_url) {
    return crypto::base64_encode(claim_url);
}

void FakeBridge::answer_claim(const std::string& access_url) {
    server_.on("POST", "/simplefin/claim/T0KEN",
               [access_url](const httplib::Request&, httplib::Response& res) {
                   res.set_content(access_url + "\n", "text/plain");
               });
}

void FakeBridge::answer_accounts(const nlohmann::json& reply) {
    const std::string body = reply.dump();
    server_.on("GET", "/simplefin/accounts",
               [body](const httplib::Request&, httplib::Response& res) {
                   res.set_content(body, "application/json");
               });
}

void FakeBridge::fail_accounts(int status, const std::string& body) {
    server_.on("GET", "/simplefin/accounts",
               [status, body](const httplib::Request&, httplib::Response& res) {
                   res.status = status;
                   res.set_content(body, "application/json");
               });
}

}  // namespace quorvanta
