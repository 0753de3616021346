/*
 * Runs SQL on one SQLite connection and turns the results into owned rows or views read in place.
 * Each parameterised call goes through step, which takes a compiled statement from the cache,
 * binds the parameters, opens a transaction if the statement changes data, and hands each row to a
 * callback. Scripts and transaction commands bypass this path and go straight to SQLite. Answers
 * can also be remembered under a key for as long as the database version stands still, either here
 * or in a store shared between connections.
 */
#include "core/db.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/shared_answers.hpp"

namespace quorvanta {

namespace {

// The first keyword of a statement, upper-cased, skipping blanks and comments.
std::string first_keyword(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            const auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
        ++i;
    }
    return word;
}

bool is_data_changing(std::string_view sql) {
    const std::string word = first_keyword(sql);
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

}  // namespace

std::int64_t Value::as_int() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(&v_)) {
        std::int64_t out = 0;
        // Reads an optional minus and the leading digits, so "12abc" gives 12. Text with no number
        // at its start leaves out at 0.
        std::from_chars(s->data(), s->data() + s->size(), out);
        return out;
    }
    return 0;
}

double Value::as_double() const {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (const auto* s = std::get_if<std::string>(&v_)) {
        // std::stod throws both for text without a number and for one out of range; either becomes
        // 0.0.
        try {
            return std::stod(*s);
        } catch (const std::exception&) {
            return 0.0;
        }
    }
    return 0.0;
}

std::string Value::as_text() const {
    if (const auto* s = std::get_if<std::string>(&v_)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&v_)) {
        char buf[32];
        // Fifteen significant digits hide binary rounding noise: 0.30000000000000004 prints as
        // 0.3.
        std::snprintf(buf, sizeof buf, "%.15g", *d);
        return buf;
    }
    if (const auto* b = std::get_if<Blob>(&v_)) return b->bytes;
    return {};
}

// Unlike the other accessors this converts nothing, and the reference lasts only as long as the
// value is neither changed nor destroyed.
const Blob& Value::as_blob() const {
    if (const auto* b = std::get_if<Blob>(&v_)) return *b;
    throw std::logic_error("value is not a blob");
}

// Keeps NULL apart from a stored 0, which as_int cannot do.
std::optional<std::int64_t> Value::opt_int() const {
    if (is_null()) return std::nullopt;
    return as_int();
}

std::optional<std::string> Value::opt_text() const {
    if (is_null()) return std::nullopt;
    return as_text();
}

// Names and values run in parallel by position. When two columns share a name, the first one wins.
const Value& Row::operator[](std::string_view name) const {
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == name) return values_[i];
    }
    throw std::out_of_range("row has no column " + std::string(name));
}

bool Row::has(std::string_view name) const {
    for (const auto& n : *names_) {
        if (n == name) return true;
    }
    return false;
}

std::unique_ptr<Db> Db::open(const std::filesystem::path& path, const DbOptions& options) {
    if (options.create_parent && path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    sqlite3* raw = nullptr;
    const int flags =
        (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still gives a handle, which has to be closed. The message belongs
        // to that handle, so it is copied first; raw is null only when SQLite could not allocate
        // one.
        const std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        throw DbError(rc, "could not open " + path.string() + ": " + message);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, options.busy_timeout_ms);
    std::unique_ptr<Db> db(new Db(raw, path));
    // Set before the first SQL runs, so that the file's schema is already read under these limits.
    if (options.defensive) {
        sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    }
    // SQLite keeps this setting per connection and ignores a change to it inside a transaction, so
    // it is made at each open.
    db->execute("PRAGMA foreign_keys = ON");
    // Reads come straight from the operating system's page cache instead of a read call per
    // page; the mapping is shared by every connection, so it costs no memory per connection.
    // Files from outside are read the ordinary way.
    if (!options.defensive) db->query("PRAGMA mmap_size = 268435456");
    // The journal mode is recorded in the file itself, so a read-only connection leaves it alone.
    if (!options.read_only) db->query("PRAGMA journal_mode = WAL");
    // A statement that may fail halfway (one with triggers or foreign keys) first copies every
    // page it changes into a statement journal; kept in memory, that copy costs no file write.
    // Sorts and temporary indexes live in memory too.
    db->execute("PRAGMA temp_store = MEMORY");
    return db;
}

Db::~Db() {
    // Statements go first: sqlite3_close_v2 keeps a connection alive for as long as one of its
    // statements is not finalized.
    for (auto& [sql, s] : cache_) sqlite3_finalize(s.stmt);
    // Closing with a transaction open discards it, as the contract says.
    sqlite3_close_v2(db_);
}

// Reads the connection's most recent error, so it must be called before another SQLite call
// replaces that error.
void Db::fail(std::string_view sql) const {
    throw DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), std::string(sql));
}

// Compiles each distinct SQL text once and keeps it until the connection closes. Changing values
// therefore belong in parameters, since every new text adds an entry. References into the map
// survive later insertions, so step can hold one while its callback runs other SQL.
Db::Statement& Db::prepare(std::string_view sql) {
    auto found = cache_.find(sql);
    if (found != cache_.end()) return found->second;
    Statement s;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s.stmt, &tail) !=
        SQLITE_OK) {
        fail(sql);
    }
    // Text holding only blanks or comments compiles without an error but yields no statement.
    if (s.stmt == nullptr) throw DbError(SQLITE_MISUSE, "empty statement", std::string(sql));
    s.begins_transaction = is_data_changing(sql);
    // One list of names per statement, shared by all its rows and kept alive by them.
    auto names = std::make_shared<std::vector<std::string>>();
    const int columns = sqlite3_column_count(s.stmt);
    for (int i = 0; i < columns; ++i) names->emplace_back(sqlite3_column_name(s.stmt, i));
    s.names = std::move(names);
    return cache_.emplace(std::string(sql), std::move(s)).first->second;
}

void Db::bind(Statement& s, std::string_view sql, const Params& params) {
    // SQLite refuses to bind to a statement in mid-run, and a reset alone keeps the old bindings.
    // Clearing them makes a parameter that is not given read as NULL instead of its value from the
    // previous call.
    sqlite3_reset(s.stmt);
    sqlite3_clear_bindings(s.stmt);
    for (const auto& [key, value] : params) {
        int index = 0;
        // A key starting with a digit is a position, so "2" binds the second parameter. Other keys
        // are looked up with their prefix, as in ":id"; an unknown name gives 0 and is refused
        // below.
        if (!key.empty() && std::isdigit(static_cast<unsigned char>(key[0]))) {
            index = std::stoi(key);
        } else {
            index = sqlite3_bind_parameter_index(s.stmt, key.c_str());
        }
        if (index <= 0) {
            throw DbError(SQLITE_RANGE, "no parameter named " + key, std::string(sql));
        }
        int rc = SQLITE_OK;
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                    rc = sqlite3_bind_null(s.stmt, index);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    rc = sqlite3_bind_int64(s.stmt, index, v);
                } else if constexpr (std::is_same_v<T, double>) {
                    rc = sqlite3_bind_double(s.stmt, index, v);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    rc = sqlite3_bind_text64(s.stmt, index, v.data(), v.size(), SQLITE_STATIC,
                                             SQLITE_UTF8);
                } else {
                    // data() is not null even for an empty string, so an empty blob is stored as a
                    // blob of length zero and not as NULL.
                    rc = sqlite3_bind_blob64(s.stmt, index, v.bytes.data(), v.bytes.size(),
                                             SQLITE_STATIC);
                }
            },
            value.storage());
        if (rc != SQLITE_OK) fail(sql);
    }
}

// The path shared by run and for_each_view. The callback must not run the same SQL text again: it
// would get this very statement from the cache and reset it under the loop.
template <class OnStep>
void Db::step(std::string_view sql, const Params& params, OnStep&& on_step) {
    Statement& s = prepare(sql);
    // Texts and blobs are bound without a copy, so the statement lets go of them (and of any
    // rows it still holds) before the caller's parameters can go away, however the call ends.
    struct Release {
        sqlite3_stmt* stmt;
        ~Release() {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    } release{s.stmt};
    bind(s, sql, params);
    // Autocommit is on only while no transaction is open, so the first INSERT begins one and a
    // second joins it. If the statement then fails, that transaction stays open for the caller to
    // end.
    if (s.begins_transaction && sqlite3_get_autocommit(db_)) begin();
    while (true) {
        const int rc = sqlite3_step(s.stmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            sqlite3_reset(s.stmt);
            fail(sql);
        }
        on_step(s);
    }
}

// Copies each row out of SQLite's buffers, which the next step overwrites, so rows may outlive the
// statement.
template <class OnRow>
void Db::run(std::string_view sql, const Params& params, OnRow&& on_row) {
    step(sql, params, [&](const Statement& s) {
        const int columns = sqlite3_column_count(s.stmt);
        std::vector<Value> values;
        values.reserve(columns);
        for (int i = 0; i < columns; ++i) {
            switch (sqlite3_column_type(s.stmt, i)) {
                case SQLITE_INTEGER:
                    values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(s.stmt, i)));
                    break;
                case SQLITE_FLOAT:
                    values.emplace_back(sqlite3_column_double(s.stmt, i));
                    break;
                case SQLITE_TEXT: {
                    const auto* text =
                        reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, i));
                    // The length comes from SQLite, so text with a zero byte inside is kept whole.
                    values.emplace_back(std::string(text, sqlite3_column_bytes(s.stmt, i)));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* data = static_cast<const char*>(sqlite3_column_blob(s.stmt, i));
                    const int size = sqlite3_column_bytes(s.stmt, i);
                    // SQLite returns a null pointer for a blob of length zero, and std::string
                    // must not be built from null.
                    values.emplace_back(Blob{std::string(data ? data : "", size)});
                    break;
                }
                default:
                    values.emplace_back(nullptr);
            }
        }
        on_row(Row(s.names, std::move(values)));
    });
}

void Db::execute(std::string_view sql, const Params& params) {
    run(sql, params, [](Row&&) {});
}

std::vector<Row> Db::query(std::string_view sql, const Params& params) {
    std::vector<Row> rows;
    run(sql, params, [&](Row&& row) { rows.push_back(std::move(row)); });
    return rows;
}

std::optional<Row> Db::query_one(std::string_view sql, const Params& params) {
    std::optional<Row> first;
    run(sql, params, [&](Row&& row) {
        // Later rows are still stepped and built, then dropped, so a query that matches many rows
        // is cheaper with LIMIT 1.
        if (!first) first.emplace(std::move(row));
    });
    return first;
}

void Db::for_each_view(std::string_view sql, const Params& params,
                       const std::function<void(const RowView&)>& on_row) {
    step(sql, params, [&](const Statement& s) { on_row(RowView(s.stmt)); });
}

// Ask this before text(): once SQLite has converted a column, the type it reports is undefined.
bool RowView::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t RowView::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<std::int64_t> RowView::opt_int(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

std::string_view RowView::text(int column) const {
    // The text is fetched before its length because the fetch may convert the value: the integer
    // 12345 becomes text first, and only then is its size 5.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

Value Db::scalar(std::string_view sql, const Params& params) {
    auto row = query_one(sql, params);
    if (!row || row->size() == 0) return Value();
    return (*row)[0];
}

void Db::execute_script(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    char* error = nullptr;
    // Execution stops at the first statement that fails; what earlier ones did is not undone here.
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocated the message, so it is copied before being freed.
        std::string message = error ? error : "script failed";
        sqlite3_free(error);
        throw DbError(sqlite3_extended_errcode(db_), message, text.substr(0, 200));
    }
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

void Db::begin() { execute_script("BEGIN"); }

// Takes the write lock at once, so waiting for another writer happens here and not at the first
// change.
void Db::begin_immediate() { execute_script("BEGIN IMMEDIATE"); }

void Db::commit() {
    // COMMIT without an open transaction is an error in SQLite, so the check lets callers commit
    // even when nothing was written.
    if (in_transaction()) execute_script("COMMIT");
}

void Db::rollback() {
    // SQLite ends the transaction by itself after some errors, and a ROLLBACK would then fail.
    if (in_transaction()) execute_script("ROLLBACK");
}

bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// The two numbers complement each other: data_version moves on commits by other connections, the
// change count on rows changed by this one. If (5, 12) was read and this connection then updates
// three rows without triggers, the result is (5, 15).
Db::Version Db::version() {
    return {scalar("PRAGMA data_version").as_int(),
            static_cast<std::int64_t>(sqlite3_total_changes64(db_))};
}

// A null pointer goes back to keeping answers in this connection alone.
void Db::share_answers(std::shared_ptr<SharedAnswers> answers) { shared_ = std::move(answers); }

std::vector<Value> Db::remembered(std::string_view key,
                                  const std::function<std::vector<Value>()>& compute) {
    return *remembered_as<std::vector<Value>>(key, compute);
}

std::shared_ptr<const void> Db::remembered_answer(
    std::string_view key, std::type_index type,
    const std::function<std::shared_ptr<const void>()>& compute) {
    // Inside a transaction this connection may see data the others do not, so its answers stay out
    // of the shared store.
    if (shared_ && !in_transaction()) return shared_->remembered(key, type, compute);
    // The version is read before the answer is computed: a commit landing in between leaves an
    // answer newer than its version, which is only ever recomputed, never served stale.
    const Version now = version();
    // The version only moves on, so answers of an earlier one can never be served again.
    if (now != remembered_version_) {
        // Callers still holding an old answer keep it alive through their own shared pointer.
        remembered_.clear();
        remembered_version_ = now;
    }
    const auto found = remembered_.find(key);
    // remembered_as casts the untyped pointer back to its own type, so an answer kept under this
    // key with another type must not be returned. It is computed again and replaced.
    if (found != remembered_.end() && found->second.type == type) {
        return found->second.answer;
    }
    // The computation may query this connection and even clear remembered_, so found must not be
    // used after this.
    auto answer = compute();
    // An answer that sees this connection's uncommitted changes is not kept: a rollback moves
    // neither the data version nor the change count. Nor is one whose computation saw the
    // version move on (a question asked inside it found the database changed).
    if (sqlite3_txn_state(db_, "main") != SQLITE_TXN_WRITE && remembered_version_ == now) {
        remembered_.insert_or_assign(std::string(key), Remembered{type, answer});
    }
    return answer;
}

std::vector<std::string> Db::table_columns(std::string_view table) {
    std::vector<std::string> names;
    for (const auto& row :
         query("SELECT name FROM pragma_table_info(:table)", {{":table", table}})) {
        names.push_back(row[0].as_text());
    }
    return names;
}

}  // namespace quorvanta
