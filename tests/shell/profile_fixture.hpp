#pragma once
// Small helpers shared by the schema and start-up tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/init_db.hpp"
#include "core/db.hpp"
#include "support/temp_dir.hpp"

namespace quorvanta::testing {

inline std::filesystem::path profile_path(const TempDir& dir) {
    return dir.path() / "data" / "finance.db";
}

/// A started profile: opened and initialised like the server does.
inline std::unique_ptr<Db> started_profile(const TempDir& dir, std::string_view name = "") {
    auto db = Db::open(profile_path(dir));
    app::init_db(*db, name);
    return db;
}

/*
** Every table's rows and every schema statement, as text, to compare two moments of a profile.
** SQLite's own planner statistics are not the profile's and are left out.
*/
inline std::vector<std::string> profile_dump(Db& db) {
    std::vector<std::string> out;
    for (const auto& row : db.query("SELECT type, name, sql FROM sqlite_master "
                                    "WHERE name NOT LIKE 'sqlite_stat%' ORDER BY name")) {
        out.push_back(row["type"].as_text() + " " + row["name"].as_text() + ": " +
                      row["sql"].as_text());
    }
    for (const auto& table : db.query("SELECT name FROM sqlite_master WHERE type = 'table' "
                                      "AND name NOT LIKE 'sqlite_stat%' ORDER BY name")) {
        const std::string name = table["name"].as_text();
        // Table names come from sqlite_master of the test's own profile.
        for (const auto& row : db.query("SELECT * FROM \"" + name + "\" ORDER BY rowid")) {
            std::string line = name + ":";
            for (const auto& value : row.values()) line += " [" + value.as_text() + "]";
            out.push_back(line);
        }
    }
    return out;
}

inline std::int64_t count(Db& db, const std::string& sql) { return db.scalar(sql).as_int(); }

/// Named objects of one kind, leaving out SQLite's own automatic indexes.
inline std::int64_t schema_objects(Db& db, const std::string& type) {
    return db
        .scalar(R"sql(
        SELECT COUNT(*) FROM sqlite_master
        WHERE type = :type AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'perf_%')sql",
                {{":type", type}})
        .as_int();
}

inline std::string read_fixture(const std::string& relative) {
    std::ifstream in(std::filesystem::path(QUORVANTA_FIXTURES) / relative, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Whether a statement is refused by a constraint (a check, a uniqueness, a trigger, ...).
inline bool refused(Db& db, const std::string& sql) {
    try {
        db.execute_script(sql);
        return false;
    } catch (const DbError& e) {
        EXPECT_TRUE(e.is_constraint())
            << "not a constraint failure: " << e.what() << "\nsql: " << sql;
        return true;
    }
}

}  // namespace quorvanta::testing
