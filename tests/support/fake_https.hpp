#pragma once
/// A scripted HTTPS service on loopback for tests of the outgoing client: a certificate
/// authority made at test time, a server certificate for the service's host names and
/// 127.0.0.1 signed by it, per-path handlers and a record of every request received.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta {

/// A private key and its certificate, both in PEM.
struct TestCredential {
    std::string key_pem;
    std::string cert_pem;
};

/// A certificate authority that lives for one test.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    const std::string& cert_pem() const { return ca_.cert_pem; }
    /// A server certificate for the DNS names and IP addresses given, signed by this authority.
    TestCredential issue(const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) const;
    /// A certificate for the same names signed by a stranger's authority (not trusted).
    static TestCredential self_signed(const std::vector<std::string>& dns_names);

private:
    TestCredential ca_;
};

/// One request as the service received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  ///< the raw query text after "?", empty when none
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const;
};

class FakeHttpsServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    /// Starts serving on 127.0.0.1 at a free port with a certificate for `host_names`, signed
    /// by a fresh authority (or, with `trusted` false, by one the client does not know).
    explicit FakeHttpsServer(std::vector<std::string> host_names = {"bridge.simplefin.test"},
                             bool trusted = true);
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    int port() const { return port_; }
    const std::vector<std::string>& host_names() const { return host_names_; }
    /// The authority's certificate as a PEM file.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    /// Requests for every host name at `port` go to this server.
    http::Transport transport(int port = 443) const;
    /// The same settings as overrides of `create_app`.
    nlohmann::json overrides(int port = 443) const;

    /// Answers requests with this method and exact path (a later handler replaces an earlier).
    void on(const std::string& method, const std::string& path, Handler handler);
    /// Answers every request that no `on` handler takes (404 until set).
    void otherwise(Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

    /// Blocks a handler until the server shuts down or `at_most` has passed, so a slow answer
    /// never holds up the end of a test.
    void hold(std::chrono::milliseconds at_most);

private:
    void dispatch(const httplib::Request& request, httplib::Response& response);

    TempDir dir_;
    std::vector<std::string> host_names_;
    std::filesystem::path ca_file_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable stopping_signal_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    Handler otherwise_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace quorvanta
