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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/db.hpp"
#include "core/shared_answers.hpp"

namespace quorvanta::web {

/// The connection of one request thread.
class KeptConnection {
public:
    using AnswersFor = std::function<std::shared_ptr<SharedAnswers>(const std::filesystem::path&)>;

    /// `answers_for` names the remembered answers each opened connection shares (none: its own).
    explicit KeptConnection(AnswersFor answers_for = {}) : answers_for_(std::move(answers_for)) {}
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

    AnswersFor answers_for_;
    std::unique_ptr<Db> db_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool borrowed_ = false;
    std::int64_t changes_at_borrow_ = 0;
};

/// Every request thread's kept connection, sharing their remembered answers (see
/// SharedAnswers); lives as long as the server.
class KeptConnections {
public:
    /// The calling thread's connection slot (made on first use).
    KeptConnection& for_this_thread();

private:
    std::shared_ptr<SharedAnswers> answers_for(const std::filesystem::path& path);

    std::mutex mutex_;
    std::map<std::thread::id, std::unique_ptr<KeptConnection>> slots_;
    std::map<std::filesystem::path, std::shared_ptr<SharedAnswers>> answers_;
};

}  // namespace quorvanta::web
