#pragma once
/// The error types that cross module boundaries. Each `what()` is safe to show the owner.

#include <stdexcept>
#include <string>

namespace quorvanta {

/// Bad input from the owner: `what()` is the complete sentence to show.
class ValidationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Aborts a request with a status and, optionally, the refusal's own sentence.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string sentence = {})
        : std::runtime_error(sentence), status_(status), has_sentence_(!sentence.empty()) {}
    int status() const noexcept { return status_; }
    bool has_sentence() const noexcept { return has_sentence_; }

private:
    int status_;
    bool has_sentence_;
};

/// A failure of SQLite; carries the extended result code and the statement text.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& message, std::string sql = {})
        : std::runtime_error(message), code_(code), sql_(std::move(sql)) {}
    int code() const noexcept { return code_; }
    const std::string& sql() const noexcept { return sql_; }
    /// True for UNIQUE, CHECK, NOT NULL and FOREIGN KEY violations.
    bool is_constraint() const noexcept { return (code_ & 0xff) == 19; }
    /// True when another connection held the lock past the busy time-out.
    bool is_busy() const noexcept { return (code_ & 0xff) == 5; }

private:
    int code_;
    std::string sql_;
};

/// A start-up step that cannot go on: the process stops with this sentence.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The maintenance lease was refused; the sentence says why.
class MaintenanceBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The in-process AI work slot is taken.
class AIWorkBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The packaged installer hand-over failed; the launcher goes on without it.
class PackagedUpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvanta
