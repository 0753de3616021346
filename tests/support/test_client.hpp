#pragma once
/// Drives an App in process like a browser: keeps cookies, reads the form token from the last
/// page, posts forms and, when asked, follows redirects.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "web/app.hpp"

namespace quorvanta {

class TestClient {
public:
    explicit TestClient(web::App& app) : app_(app) {}

    web::Response get(const std::string& target, const web::Headers& headers = {});
    /// Posts a urlencoded form; the form token of the last page is added unless the fields or
    /// headers carry one (or `with_token` is false).
    web::Response post(const std::string& target, web::Fields fields = {},
                       const web::Headers& headers = {}, bool with_token = true);
    web::Response post_multipart(
        const std::string& target, web::Fields fields,
        const std::vector<std::pair<std::string, web::UploadedFile>>& files,
        bool with_token = true);
    web::Response send(web::Request request);
    /// Follows Location headers of 3xx answers with GETs.
    web::Response follow(web::Response response, int max_hops = 5);

    const std::string& csrf_token() const { return csrf_token_; }
    void set_csrf_token(std::string token) { csrf_token_ = std::move(token); }
    void clear_cookies() { cookies_.clear(); }
    /// A client for another application with this client's cookies and token (a restart).
    TestClient carried_to(web::App& app) const {
        TestClient other(app);
        other.cookies_ = cookies_;
        other.csrf_token_ = csrf_token_;
        return other;
    }

    std::string host = "127.0.0.1:7337";
    std::string remote_addr = "127.0.0.1";

private:
    void remember(const web::Response& response);

    web::App& app_;
    std::map<std::string, std::string> cookies_;
    std::string csrf_token_;
};

}  // namespace quorvanta
