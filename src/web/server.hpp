#pragma once
/// Serves an App over HTTP/1.1 (cpp-httplib carries the bytes; our App does everything else).

#include <string>

#include "web/app.hpp"

namespace quorvanta::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 7337;
    /// Request threads; 0 starts a thread per connection (the development server).
    int threads = 6;
};

/// Blocks serving until the server stops. Throws std::runtime_error when it cannot listen.
void serve(App& app, const ServerOptions& options);

/// Binds to a free port on the host and serves on a background thread, for tests.
class BackgroundServer {
public:
    BackgroundServer(App& app, const std::string& host = "127.0.0.1", int threads = 4);
    ~BackgroundServer();
    int port() const { return port_; }

private:
    struct Impl;
    Impl* impl_;
    int port_ = 0;
};

}  // namespace quorvanta::web
