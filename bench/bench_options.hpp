#pragma once
// The options every benchmark reads: "--name value" pairs, numbers only when above zero, and the
// server program beside the benchmarks' folder unless "--app" names another.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace quorvanta::bench {

class BenchOptions {
public:
    BenchOptions(int argc, char** argv) {
        for (int i = 1; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
    }

    /// The option's value as a whole number above zero, else `fallback`.
    int number(const std::string& name, int fallback) const {
        const auto found = values_.find(name);
        if (found == values_.end()) return fallback;
        const int value = std::atoi(found->second.c_str());
        return value > 0 ? value : fallback;
    }

    /// The built `app` beside the benchmarks' folder, or the one "--app" names.
    std::filesystem::path app() const {
        const auto found = values_.find("--app");
        if (found != values_.end()) return found->second;
        return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "app";
    }

private:
    std::map<std::string, std::string> values_;
};

}  // namespace quorvanta::bench
