#include "core/shared_answers.hpp"

#include <sys/stat.h>

namespace quorvanta {

Db& SharedAnswers::watch() {
    struct stat info {};
    const bool exists = ::stat(file_.c_str(), &info) == 0;
    // A file replaced on disk (a restore) is a new database: the old watch would see nothing.
    if (watch_ && (!exists || info.st_dev != device_ || info.st_ino != inode_)) watch_.reset();
    if (!watch_) {
        watch_ = Db::open(file_, {.create_parent = false});
        device_ = exists ? info.st_dev : 0;
        inode_ = exists ? info.st_ino : 0;
    }
    return *watch_;
}

std::shared_ptr<const void> SharedAnswers::remembered(
    std::string_view key, std::type_index type,
    const std::function<std::shared_ptr<const void>()>& compute) {
    std::lock_guard lock(mutex_);
    return watch().remembered_answer(key, type, compute);
}

}  // namespace quorvanta
