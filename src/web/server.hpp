#pragma once
/*
** Serves an App over HTTP/1.1. One thread waits on every connection at once and reads heads and
** bodies as they arrive, under deadlines, so slow or idle clients hold no request thread; a
** fixed pool of request threads runs `App::handle` on whole requests; answers go back on each
** connection in the order its requests came (keep-alive and pipelining).
*/

#include <chrono>
#include <memory>
#include <string>

#include "web/app.hpp"

namespace quorvanta::web {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 7337;
    /// Request threads; 0 adds a thread whenever a request finds every thread busy (the
    /// development server).
    int threads = 6;
    /// A kept-alive connection with no request begun is closed after this long.
    std::chrono::milliseconds idle_timeout{15000};
    /// The whole head of a request must arrive within this long of its first byte.
    std::chrono::milliseconds head_timeout{10000};
    /// After this grace, a body that arrives, or an answer that leaves, more slowly than
    /// `min_bytes_per_second` on average is given up.
    std::chrono::milliseconds transfer_grace{10000};
    std::size_t min_bytes_per_second = 1024;
    /// Connections held at once; further clients wait in the listen queue.
    std::size_t max_connections = 512;
};

/*
** Blocks serving until the process ends. Throws std::runtime_error with the sentence the process
** stops with when it cannot listen (another server on the address among them; the port is never
** shared).
*/
void serve(App& app, const ServerOptions& options);

/// Binds to a free port on the host and serves on a background thread, for tests.
class BackgroundServer {
public:
    BackgroundServer(App& app, const std::string& host = "127.0.0.1", int threads = 4);
    /// With these options; a port of 0 takes a free one.
    BackgroundServer(App& app, ServerOptions options);
    ~BackgroundServer();
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;
    int port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace quorvanta::web
