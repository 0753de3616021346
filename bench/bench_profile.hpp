/*
 * Creates a uniquely named temporary folder, builds the server application on a database inside
 * it, and opens a new connection to that database on each request. Connections must be closed
 * before the profile is destroyed, because its destructor deletes the folder.
 */
#pragma once
// A throwaway profile for benchmarks, built exactly as the server builds one (TESTING on).

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_factory.hpp"

namespace quorvanta::bench {

class BenchProfile {
public:
    BenchProfile() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvanta-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        app_ = app::create_app(
            nlohmann::json{{"TESTING", true}, {"DATABASE", (dir_ / "finance.db").string()}},
            {{"FINANCE_DATA_DIR", dir_.string()}});
    }
    ~BenchProfile() {
        // Members are destroyed only after this body, so without the reset the application would
        // outlive its folder.
        app_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    web::App& app() { return *app_; }
    std::unique_ptr<Db> db() { return Db::open(app_->config().path("DATABASE")); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<web::App> app_;
};

}  // namespace quorvanta::bench
