#pragma once
/// A thin wrapper over one SQLite connection, used by one thread only.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quorvanta {

class SharedAnswers;

/// Bytes stored as a BLOB (as opposed to TEXT).
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

/// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB.
class Value {
public:
    using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T i) : v_(static_cast<std::int64_t>(i)) {}
    Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Blob b) : v_(std::move(b)) {}
    template <class T>
    Value(const std::optional<T>& o) : v_(nullptr) {
        if (o) *this = Value(*o);
    }

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_real() const { return std::holds_alternative<double>(v_); }
    bool is_text() const { return std::holds_alternative<std::string>(v_); }
    bool is_blob() const { return std::holds_alternative<Blob>(v_); }

    /// The integer value; REAL is truncated, NULL is 0, TEXT is parsed like SQLite does.
    std::int64_t as_int() const;
    double as_double() const;
    /// TEXT as is, INTEGER and REAL as SQLite would print them, NULL as "", BLOB as its bytes.
    std::string as_text() const;
    const Blob& as_blob() const;
    std::optional<std::int64_t> opt_int() const;
    std::optional<std::string> opt_text() const;

    const Storage& storage() const { return v_; }
    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

/// A result row, addressable by column name and by position.
class Row {
public:
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    const Value& operator[](std::size_t index) const { return values_.at(index); }
    /// Throws std::out_of_range naming the column when the row has no such column.
    const Value& operator[](std::string_view name) const;
    bool has(std::string_view name) const;
    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& names() const { return *names_; }
    const std::vector<Value>& values() const { return values_; }

    std::int64_t integer(std::string_view name) const { return (*this)[name].as_int(); }
    std::string text(std::string_view name) const { return (*this)[name].as_text(); }

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Value> values_;
};

/*
** The current result row of a statement being stepped, read in place: texts are views into the
** statement's own buffer and last only until the callback that received the view returns.
*/
class RowView {
public:
    explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool is_null(int column) const;
    std::int64_t integer(int column) const;
    std::optional<std::int64_t> opt_int(int column) const;
    /// The column as text (an empty view for NULL).
    std::string_view text(int column) const;

private:
    sqlite3_stmt* stmt_;
};

/// Bound parameters by name (":id", "@id", "$id") or by position ("1", "2", ...).
using Params = std::vector<std::pair<std::string, Value>>;

struct DbOptions {
    bool create_parent = true;  ///< make the file's folder (and its parents) when missing
    bool read_only = false;
    bool defensive = false;  ///< for files from outside: defensive mode, trusted_schema off
    int busy_timeout_ms = 5000;
};

/*
** One connection with foreign keys on and the write-ahead journal. A data-changing statement
** (INSERT, UPDATE, DELETE, REPLACE) issued outside a transaction first begins a deferred
** transaction that stays open until the caller commits or rolls back; other statements take
** effect at once. Destroying the connection discards uncommitted work.
*/
class Db {
public:
    /// Opens (creating when missing) the database file. Throws DbError.
    static std::unique_ptr<Db> open(const std::filesystem::path& path,
                                    const DbOptions& options = {});
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void execute(std::string_view sql, const Params& params = {});
    std::vector<Row> query(std::string_view sql, const Params& params = {});
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});
    /// Hands each result row to `on_row` as it is read, in place, without collecting or copying
    /// them (see RowView).
    void for_each_view(std::string_view sql, const Params& params,
                       const std::function<void(const RowView&)>& on_row);
    /// The first column of the first row, or NULL when there is no row.
    Value scalar(std::string_view sql, const Params& params = {});
    /// Runs a script of several statements as is (no implicit transaction).
    void execute_script(std::string_view sql);

    std::int64_t last_insert_rowid() const;
    int changes() const;

    void begin();
    void begin_immediate();
    void commit();
    void rollback();
    bool in_transaction() const;

    /*
    ** Answers a reader keeps for as long as the database stays as it was: no commit by another
    ** connection since (the data version) and no change by this one (its change count). An
    ** answer computed after this connection wrote in its open transaction is not kept, since a
    ** rollback moves neither. Returns the answer kept under `key`, or computes (keeping it
    ** where it may be kept) and returns it.
    */
    std::vector<Value> remembered(std::string_view key,
                                  const std::function<std::vector<Value>()>& compute);
    /// The same for an answer of any type, kept whole and handed out shared.
    template <class T, class Compute>
    std::shared_ptr<const T> remembered_as(std::string_view key, Compute&& compute) {
        return std::static_pointer_cast<const T>(remembered_answer(
            key, typeid(T),
            [&]() -> std::shared_ptr<const void> { return std::make_shared<const T>(compute()); }));
    }
    /*
    ** Keeps this connection's answers in `answers`, shared with the other connections to the
    ** same file, while it has no transaction open (inside one they stay its own, as above).
    */
    void share_answers(std::shared_ptr<SharedAnswers> answers);

    /// The column names of a table, in order (empty when the table does not exist).
    std::vector<std::string> table_columns(std::string_view table);
    const std::filesystem::path& path() const { return path_; }
    sqlite3* handle() { return db_; }

private:
    friend class SharedAnswers;
    struct Statement {
        sqlite3_stmt* stmt = nullptr;
        bool begins_transaction = false;
        std::shared_ptr<const std::vector<std::string>> names;
    };

    Db(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    Statement& prepare(std::string_view sql);
    void bind(Statement& s, std::string_view sql, const Params& params);
    template <class OnStep>
    void step(std::string_view sql, const Params& params, OnStep&& on_step);
    template <class OnRow>
    void run(std::string_view sql, const Params& params, OnRow&& on_row);
    [[noreturn]] void fail(std::string_view sql) const;

    sqlite3* db_;
    std::filesystem::path path_;
    /// Finds cached statements by the text of their SQL without copying it.
    struct SqlHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const {
            return std::hash<std::string_view>()(sql);
        }
    };
    std::unordered_map<std::string, Statement, SqlHash, std::equal_to<>> cache_;
    using Version = std::pair<std::int64_t, std::int64_t>;
    struct Remembered {
        std::type_index type;
        std::shared_ptr<const void> answer;
    };
    Version version();
    std::shared_ptr<const void> remembered_answer(
        std::string_view key, std::type_index type,
        const std::function<std::shared_ptr<const void>()>& compute);
    std::unordered_map<std::string, Remembered, SqlHash, std::equal_to<>> remembered_;
    /// The version every answer in `remembered_` was computed at.
    Version remembered_version_{-1, -1};
    std::shared_ptr<SharedAnswers> shared_;
};

}  // namespace quorvanta
