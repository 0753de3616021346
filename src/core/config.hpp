#pragma once
/// The application's configuration: a string-keyed record read once from the environment at
/// start-up. Every part of the system reads it by key; only start-up steps write it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quorvanta {

/// A snapshot of environment variables (name -> value).
using Environment = std::map<std::string, std::string>;

/// The process environment, read once.
Environment process_environment();

class Config {
public:
    bool has(const std::string& key) const { return values_.contains(key); }
    const nlohmann::json& at(const std::string& key) const { return values_.at(key); }
    void set(const std::string& key, nlohmann::json value) { values_[key] = std::move(value); }

    /// Typed reads. A missing key reads as empty, off, 0 or an empty list.
    std::string str(const std::string& key) const;
    std::filesystem::path path(const std::string& key) const { return str(key); }
    bool flag(const std::string& key) const;
    std::int64_t integer(const std::string& key) const;
    double number(const std::string& key) const;
    std::vector<std::string> list(const std::string& key) const;

    const nlohmann::json& values() const { return values_; }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

inline std::string Config::str(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

inline bool Config::flag(const std::string& key) const {
    const auto it = values_.find(key);
    return it != values_.end() && it->is_boolean() && it->get<bool>();
}

inline std::int64_t Config::integer(const std::string& key) const {
    const auto it = values_.find(key);
    return it != values_.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

inline double Config::number(const std::string& key) const {
    const auto it = values_.find(key);
    return it != values_.end() && it->is_number() ? it->get<double>() : 0.0;
}

inline std::vector<std::string> Config::list(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end() || !it->is_array()) return {};
    return it->get<std::vector<std::string>>();
}

}  // namespace quorvanta
