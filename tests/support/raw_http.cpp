/*
 * Sends raw bytes over a blocking loopback socket and cuts HTTP/1 answers out of the stream that
 * comes back. fill appends whatever arrives to buffer_, and answer takes one complete answer off
 * its front, so bytes of a later answer wait there for the next call. Each poll gets the whole
 * wait again, so an answer that trickles in can take longer than wait_ in total.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorvanta {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::string RawAnswer::header(const std::string& lowered_name) const {
    const auto it = headers.find(lowered_name);
    return it == headers.end() ? std::string() : it->second;
}

RawConnection::RawConnection(int port, std::chrono::milliseconds wait) : wait_(wait) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd_ < 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("could not connect to port " + std::to_string(port));
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the test
        // process.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what arrives within the wait; false when the connection closed or nothing came.
bool RawConnection::fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait_.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawAnswer> RawConnection::answer() {
    std::size_t end = buffer_.find("\r\n\r\n");
    while (end == std::string::npos) {
        if (!fill()) return std::nullopt;
        end = buffer_.find("\r\n\r\n");
    }
    RawAnswer out;
    const std::string head = buffer_.substr(0, end);
    // "HTTP/1.1 200" is exactly 12 characters, with the status in the three from index 9.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return std::nullopt;
    out.status = std::stoi(head.substr(9, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            out.headers.emplace(lower(line.substr(0, colon)), value);
        }
        pos = next;
    }
    const std::string length = out.header("content-length");
    // Only Content-Length gives a body length; without it the body is empty and any bytes after
    // the head stay in buffer_.
    const std::size_t body_length = length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < end + 4 + body_length) {
        if (!fill()) return std::nullopt;
    }
    out.body = buffer_.substr(end + 4, body_length);
    buffer_.erase(0, end + 4 + body_length);
    return out;
}

bool RawConnection::closed_by_server() {
    // Unread bytes have to be drained first, or the peek below would see data instead of the end
    // of the stream.
    while (fill()) {
    }
    pollfd p{fd_, POLLIN, 0};
    // After an orderly close the socket polls readable and recv gives 0; when the wait merely ran
    // out, poll gives 0 and the result is false.
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
    // before returning, so another process can take the port before the caller binds it.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace quorvanta
