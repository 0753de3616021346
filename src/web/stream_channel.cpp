/*
 * Holds a stream's maker back while too much of its output is unsent, and frames that output for
 * the wire. write_stream runs the maker into a ChunkedWriter, which reserves room in the channel
 * before handing on each chunk; sent and abandon, called from the sending side, wake it.
 */
#include "web/stream_channel.hpp"

#include <iostream>

#include "web/http_wire.hpp"

namespace quorvanta::web {

void StreamChannel::reserve(std::size_t bytes, std::size_t limit) {
    std::unique_lock lock(mutex_);
    // The limit is tested before the new bytes are added, so even a piece larger than the limit
    // gets through once enough has left.
    room_.wait(lock, [&] { return gone_ || unsent_ < limit; });
    if (gone_) throw StreamAbandoned();
    unsent_ += bytes;
}

void StreamChannel::sent(std::size_t bytes) {
    {
        std::lock_guard lock(mutex_);
        unsent_ = bytes < unsent_ ? unsent_ - bytes : 0;
    }
    room_.notify_all();
}

void StreamChannel::abandon() {
    {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    room_.notify_all();
}

void ChunkedWriter::write(std::string_view piece) {
    while (!piece.empty()) {
        // A piece of 100000 bytes hands on 65536 and leaves 34464 gathered.
        const std::size_t take = std::min(piece.size(), CHUNK_SIZE - gathered_.size());
        gathered_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (gathered_.size() < CHUNK_SIZE) return;
        std::string framed;
        if (chunked_) {
            append_chunk(framed, gathered_);
        } else {
            framed.swap(gathered_);
        }
        gathered_.clear();
        hand_on(std::move(framed));
    }
}

void ChunkedWriter::finish() {
    std::string framed;
    if (chunked_) {
        append_chunk(framed, gathered_);
        framed += LAST_CHUNK;
    } else {
        framed.swap(gathered_);
    }
    gathered_.clear();
    hand_on(std::move(framed));
}

void ChunkedWriter::hand_on(std::string bytes) {
    // Counted before handing on, or the sender could report bytes not yet counted.
    channel_.reserve(bytes.size(), MAX_UNSENT);
    hand_(std::move(bytes));
}

bool write_stream(const BodyStream& stream, StreamChannel& channel, bool chunked,
                  const std::function<void(std::string)>& hand) {
    try {
        ChunkedWriter writer(channel, hand, chunked);
        stream([&](std::string_view piece) { writer.write(piece); });
        writer.finish();
        return true;
    } catch (const StreamAbandoned&) {
        return false;  // nobody is left to read the rest
    } catch (const std::exception& e) {
        std::cerr << "A streamed answer failed part way: " << e.what() << std::endl;
        return false;
    }
}

}  // namespace quorvanta::web
