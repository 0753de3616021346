/*
 * Turns a host and port into one bound, listening TCP socket, and a peer's socket address into
 * text. listen_on tries the resolver's addresses in order and returns the first that binds and
 * listens; the caller then owns that descriptor. The errno of the latest failure is carried out of
 * the loop, so the exception thrown after it can say why no address worked.
 */
#include "web/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quorvanta::web {

namespace {

std::string address_text(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    // An IPv6 host is bracketed to keep its colons apart from the port's: ::1 and 8080 give
    // [::1]:8080.
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

int listen_on(const std::string& host, int port, int& bound_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string where = address_text(host, port);
    // An empty host is passed as null, which with AI_PASSIVE resolves to the wildcard addresses.
    const int resolved = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                     std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        throw std::runtime_error("Quorvanta could not listen on " + where + ": " +
                                 gai_strerror(resolved) + ".");
    }
    int error = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int on = 1;
        // Lets a restarted server take its port while old connections wind down; it does not
        // let two servers listen on one address (that would need SO_REUSEPORT, never set).
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Keeps an IPv6 socket from also taking IPv4 traffic, whatever the system's default is.
        if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
            sockaddr_storage local{};
            socklen_t length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            // Read back from the socket because port 0 leaves the choice to the system; the field
            // is in network byte order, hence ntohs.
            bound_port = ntohs(local.ss_family == AF_INET6
                                   ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
            freeaddrinfo(found);
            return fd;
        }
        // Copied before close, which may set errno itself.
        error = errno;
        ::close(fd);
        // A name with two addresses (localhost) must not reach the second when the first is
        // taken: that would be a second server for the same name.
        if (error == EADDRINUSE) break;
    }
    freeaddrinfo(found);
    if (error == EADDRINUSE) {
        throw std::runtime_error(
            "Quorvanta could not start: another server is already listening on " + where + ".");
    }
    throw std::runtime_error("Quorvanta could not listen on " + where + ": " +
                             std::strerror(error) + ".");
}

// Any family but IPv6 is read as IPv4. The buffer fits the longest text of either, terminator
// included.
std::string peer_address(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text,
                    sizeof text);
    }
    return text;
}

}  // namespace quorvanta::web
