#pragma once
/*
** Remembered answers shared by the connections to one database file (the server's request
** threads), so a costly answer computed through one thread serves the others.
**
** A connection of its own, which never writes and never holds a transaction open, watches the
** file: its data version moves whenever any other connection commits. An answer is computed,
** on the asking connection, only after that version was read, and served while it stays the
** same, so every commit of any connection or process ends the answers made before it. The
** watch follows the file when it is replaced on disk. One answer is computed at a time, so
** threads asking at once for the same costly answer compute it once.
*/

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>

#include "core/db.hpp"

namespace quorvanta {

class SharedAnswers {
public:
    explicit SharedAnswers(std::filesystem::path file) : file_(std::move(file)) {}

    /// The answer kept under `key` for the file as it is now, else `compute`'s, kept.
    std::shared_ptr<const void> remembered(
        std::string_view key, std::type_index type,
        const std::function<std::shared_ptr<const void>()>& compute);

private:
    Db& watch();

    const std::filesystem::path file_;
    // Recursive: a costly answer may be made of other remembered answers.
    std::recursive_mutex mutex_;
    std::unique_ptr<Db> watch_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace quorvanta
