/*
 * Builds web::Request values by hand and passes them to the application without a socket. get,
 * post and post_multipart all end in send, which adds the client's address, host and cookies and
 * hands the response to remember; that stores new cookies and the page's form token for the
 * requests that come after. follow goes through get, so each hop updates the same state.
 */
#include "support/test_client.hpp"

#include "core/regex.hpp"

namespace quorvanta {

web::Response TestClient::send(web::Request request) {
    request.remote_addr = remote_addr;
    if (!request.has_header("Host")) request.headers.emplace("Host", host);
    std::string cookie;
    for (const auto& [k, v] : cookies_) {
        if (!cookie.empty()) cookie += "; ";
        cookie += k + "=" + v;
    }
    // A Cookie header given by the caller takes the place of the stored cookies for this request.
    if (!cookie.empty() && !request.has_header("Cookie")) request.headers.emplace("Cookie", cookie);
    web::Response response = app_.handle(std::move(request));
    remember(response);
    return response;
}

void TestClient::remember(const web::Response& response) {
    const auto [b, e] = response.headers.equal_range("Set-Cookie");
    for (auto it = b; it != e; ++it) {
        const std::string& header = it->second;
        const auto eq = header.find('=');
        const auto semi = header.find(';');
        if (eq == std::string::npos) continue;
        // For "session=abc; Path=/" eq is 7 and semi is 11, which gives the three characters abc;
        // attributes such as the path are dropped.
        cookies_[header.substr(0, eq)] =
            header.substr(eq + 1, semi == std::string::npos ? semi : semi - eq - 1);
    }
    static const Regex token(
        R"re(name="csrf_token"\s+value="([^"]+)"|name="csrf-token"\s+content="([^"]+)")re");
    // Group 1 is the form field and group 2 the meta tag. A page with neither keeps the earlier
    // token, so a form can still be posted after visiting such a page.
    if (auto m = token.search(response.body)) {
        csrf_token_ = m->matched(1) ? m->str(1) : m->str(2);
    }
}

web::Response TestClient::get(const std::string& target, const web::Headers& headers) {
    web::Request request;
    request.method = "GET";
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query_string = target.substr(q + 1);
    request.headers = headers;
    return send(std::move(request));
}

web::Response TestClient::post(const std::string& target, web::Fields fields,
                               const web::Headers& headers, bool with_token) {
    web::Request request;
    request.method = "POST";
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query_string = target.substr(q + 1);
    request.headers = headers;
    // A token already in a field or header is left alone, so a test can send a wrong one.
    if (with_token && !fields.contains("csrf_token") && !request.has_header("X-CSRF-Token") &&
        !csrf_token_.empty()) {
        fields.emplace("csrf_token", csrf_token_);
    }
    request.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    request.body = web::encode_fields(fields);
    return send(std::move(request));
}

web::Response TestClient::post_multipart(
    const std::string& target, web::Fields fields,
    const std::vector<std::pair<std::string, web::UploadedFile>>& files, bool with_token) {
    web::Request request;
    request.method = "POST";
    // The target goes into the path whole; a query string is not split off here.
    request.path = target;
    if (with_token && !fields.contains("csrf_token") && !csrf_token_.empty()) {
        fields.emplace("csrf_token", csrf_token_);
    }
    // The boundary is constant, so no field or file content may contain it.
    const std::string boundary = "quorvantatestboundary7f3a";
    std::string body;
    for (const auto& [k, v] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" +
                v + "\r\n";
    }
    for (const auto& [k, f] : files) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k +
                "\"; filename=\"" + f.filename + "\"\r\nContent-Type: " +
                (f.content_type.empty() ? "application/octet-stream" : f.content_type) +
                "\r\n\r\n" + f.content + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    request.headers.emplace("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = std::move(body);
    return send(std::move(request));
}

web::Response TestClient::follow(web::Response response, int max_hops) {
    // Once max_hops is used up the last response comes back even if it is still a redirect; with 0
    // the given response is returned untouched.
    while (max_hops-- > 0 && response.status >= 300 && response.status < 400 &&
           response.has_header("Location")) {
        response = get(response.header("Location"));
    }
    return response;
}

}  // namespace quorvanta
