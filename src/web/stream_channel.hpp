#pragma once
/*
** A streamed answer between the request thread that makes it and the thread that sends it: the
** maker hands pieces on and waits while too much lies unsent, so a large body never sits whole
** in memory; the sender counts what left and says when the connection is gone.
*/

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "web/http.hpp"

namespace quorvanta::web {

/// Thrown into a stream's maker when nobody is left to receive the answer.
class StreamAbandoned : public std::runtime_error {
public:
    StreamAbandoned() : std::runtime_error("the connection of a streamed answer ended") {}
};

class StreamChannel {
public:
    /// Waits until fewer than `limit` handed bytes are unsent, then counts `bytes` more.
    /// Throws StreamAbandoned once the connection is gone.
    void reserve(std::size_t bytes, std::size_t limit);
    /// Counts bytes the sender wrote to the socket.
    void sent(std::size_t bytes);
    /// The connection ended: a waiting maker gives up.
    void abandon();

private:
    std::mutex mutex_;
    std::condition_variable room_;
    std::size_t unsent_ = 0;
    bool gone_ = false;
};

/*
** Frames a streamed body for the wire: pieces are gathered into chunks of about `chunk_size`
** bytes, each handed to `hand` once the channel has room; `finish` adds the last chunk. Without
** chunked framing (an HTTP/1.0 client) the pieces go as they are and the body ends with the
** connection.
*/
class ChunkedWriter {
public:
    ChunkedWriter(StreamChannel& channel, std::function<void(std::string)> hand, bool chunked)
        : channel_(channel), hand_(std::move(hand)), chunked_(chunked) {}

    void write(std::string_view piece);
    /// Hands on what is gathered and, framed in chunks, the last chunk.
    void finish();

    static constexpr std::size_t CHUNK_SIZE = 64u * 1024u;
    /// Bytes handed on but not yet sent before the maker waits.
    static constexpr std::size_t MAX_UNSENT = 1u << 20;

private:
    void hand_on(std::string bytes);

    StreamChannel& channel_;
    std::function<void(std::string)> hand_;
    bool chunked_;
    std::string gathered_;
};

/*
** Runs `stream`, handing its body on through `hand` in chunks (or as it is, without chunked
** framing). Returns true when the whole body was handed on, false when the maker failed part way
** (logged) or nobody was left to receive it.
*/
bool write_stream(const BodyStream& stream, StreamChannel& channel, bool chunked,
                  const std::function<void(std::string)>& hand);

}  // namespace quorvanta::web
