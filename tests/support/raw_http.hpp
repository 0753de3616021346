#pragma once
/// A loopback TCP connection that sends bytes exactly as given and reads answers one at a time,
/// for tests of what the server does with the bytes themselves.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace quorvanta {

struct RawAnswer {
    int status = 0;
    /// Header names lower-cased.
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::string header(const std::string& lowered_name) const;
};

class RawConnection {
public:
    /// Connects to 127.0.0.1:`port`; every read waits at most `wait`.
    explicit RawConnection(int port, std::chrono::milliseconds wait = std::chrono::seconds(10));
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);
    /// The next answer, or nothing when the connection closed or the wait ran out first.
    std::optional<RawAnswer> answer();
    /// True when the server closed the connection (after any answers still unread).
    bool closed_by_server();
    /// What arrived after the answers read so far.
    const std::string& unread() const { return buffer_; }
    /// The socket, for looking at its options.
    int fd() const { return fd_; }

private:
    bool fill();

    int fd_ = -1;
    std::chrono::milliseconds wait_;
    std::string buffer_;
};

/// A port that was free a moment ago on 127.0.0.1.
int free_loopback_port();

}  // namespace quorvanta
