#pragma once
/// The server's sockets: the one listening socket of an address, and the addresses of peers.

#include <sys/socket.h>

#include <string>

namespace quorvanta::web {

/*
** A non-blocking socket listening on the host and port (0 takes a free port, given back in
** `bound_port`). A port is never shared: when another server already listens on the address,
** throws std::runtime_error "Quorvanta could not start: another server is already listening on
** {host}:{port}."; any other failure throws with the system's reason.
*/
int listen_on(const std::string& host, int port, int& bound_port);

/// The textual IP address of a connected peer ("127.0.0.1", "::1").
std::string peer_address(const sockaddr_storage& peer);

}  // namespace quorvanta::web
