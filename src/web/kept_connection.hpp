#pragma once
/*
** Database connections kept across requests, one per request thread, for the life of the server.
** A request borrows its thread's connection instead of opening one; when the request ends, its
** uncommitted work is rolled back, exactly as closing the connection would have done, so each
** request still begins with no transaction open. The connection is opened again when the
** configured file changes or is replaced on disk.
*/

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/db.hpp"

namespace quorvanta::web {

/// The connection of one request thread.
class KeptConnection {
public:
    KeptConnection() = default;
    /// Refreshes the planner's statistics where they have gone stale, then closes.
    ~KeptConnection();
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;

    /// The connection to `path`, opened (with its settings) only when none is kept for that
    /// file, gathering the planner's statistics when the file has none; begins with no
    /// transaction open.
    Db& borrow(const std::filesystem::path& path);
    /// Ends a borrowing: uncommitted work is rolled back, and after a request that changed many
    /// rows the planner's statistics are gathered again. Does nothing when nothing is borrowed.
    void give_back();
    bool borrowed() const { return borrowed_; }

private:
    void close();

    std::unique_ptr<Db> db_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool borrowed_ = false;
    std::int64_t changes_at_borrow_ = 0;
};

/// Every request thread's kept connection; lives as long as the server.
class KeptConnections {
public:
    /// The calling thread's connection slot (made on first use).
    KeptConnection& for_this_thread();

private:
    std::mutex mutex_;
    std::map<std::thread::id, std::unique_ptr<KeptConnection>> slots_;
};

}  // namespace quorvanta::web
