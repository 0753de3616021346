#include "web/kept_connection.hpp"

#include <sys/stat.h>

#include <iostream>

#include "core/errors.hpp"

namespace quorvanta::web {

namespace {

struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileIdentity identity_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {true, info.st_dev, info.st_ino};
}

/*
** The query planner's statistics live in SQLite's own sqlite_stat tables, beside the
** application's. Gathering reads at most this many rows of each index, so it stays quick on a
** ledger of any size and the figures are estimates, which is all the planner needs.
*/
constexpr int ANALYSIS_ROW_LIMIT = 1000;
/// A request that changed at least this many rows (a large import) gathers them afresh.
constexpr std::int64_t LARGE_CHANGE_ROWS = 10000;

std::int64_t total_changes(Db& db) {
    return static_cast<std::int64_t>(sqlite3_total_changes64(db.handle()));
}

void gather_statistics(Db& db, const char* when) {
    try {
        db.execute_script("ANALYZE");
    } catch (const DbError& e) {
        // Statistics only guide the planner; a busy or read-only file does without them.
        std::cerr << "Gathering planner statistics " << when << ": " << e.what() << std::endl;
    }
}

}  // namespace

KeptConnection::~KeptConnection() { close(); }

void KeptConnection::close() {
    if (!db_) return;
    try {
        db_->rollback();
        db_->query("PRAGMA optimize");
    } catch (const DbError& e) {
        std::cerr << "Closing a kept connection: " << e.what() << std::endl;
    }
    db_.reset();
}

Db& KeptConnection::borrow(const std::filesystem::path& path) {
    if (db_) {
        const FileIdentity now = identity_of(path);
        // Another file configured, or the file deleted or replaced: the kept connection would
        // read the old one.
        if (path != path_ || !now.exists || now.device != device_ || now.inode != inode_) close();
    }
    if (!db_) {
        db_ = Db::open(path);
        if (answers_for_) db_->share_answers(answers_for_(path));
        path_ = path;
        const FileIdentity opened = identity_of(path);
        device_ = opened.device;
        inode_ = opened.inode;
        db_->query("PRAGMA analysis_limit = " + std::to_string(ANALYSIS_ROW_LIMIT));
        const bool has_statistics =
            !db_->scalar(
                    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_stat1'")
                 .is_null();
        if (!has_statistics) gather_statistics(*db_, "for a file without them");
    }
    // A request never inherits a transaction; give_back ends each one, this is the safety net.
    db_->rollback();
    borrowed_ = true;
    changes_at_borrow_ = total_changes(*db_);
    return *db_;
}

void KeptConnection::give_back() {
    if (!borrowed_) return;
    borrowed_ = false;
    if (!db_) return;
    try {
        db_->rollback();
    } catch (const DbError& e) {
        // A connection that cannot roll back is not kept: closing discards the work instead.
        std::cerr << "Ending a request's work: " << e.what() << std::endl;
        db_.reset();
        return;
    }
    if (total_changes(*db_) - changes_at_borrow_ >= LARGE_CHANGE_ROWS) {
        gather_statistics(*db_, "after a large change");
    }
}

KeptConnection& KeptConnections::for_this_thread() {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[std::this_thread::get_id()];
    if (!slot) {
        slot = std::make_unique<KeptConnection>(
            [this](const std::filesystem::path& path) { return answers_for(path); });
    }
    return *slot;
}

std::shared_ptr<SharedAnswers> KeptConnections::answers_for(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    auto& answers = answers_[path];
    if (!answers) answers = std::make_shared<SharedAnswers>(path);
    return answers;
}

}  // namespace quorvanta::web
