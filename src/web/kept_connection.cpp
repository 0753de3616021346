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
        path_ = path;
        const FileIdentity opened = identity_of(path);
        device_ = opened.device;
        inode_ = opened.inode;
    }
    // A request never inherits a transaction; give_back ends each one, this is the safety net.
    db_->rollback();
    borrowed_ = true;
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
    }
}

KeptConnection& KeptConnections::for_this_thread() {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[std::this_thread::get_id()];
    if (!slot) slot = std::make_unique<KeptConnection>();
    return *slot;
}

}  // namespace quorvanta::web
