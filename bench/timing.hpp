#pragma once
// Median and slowest of repeated runs, and the best of three, for the benchmarks that time work
// in process.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace quorvanta::bench {

struct Timing {
    double median_ms = 0;
    double max_ms = 0;
};

/// Runs `work` twice to warm up, then `repeat` timed times; `prepare`, when given, runs untimed
/// before each run.
inline Timing time_it(int repeat, const std::function<void()>& work,
                      const std::function<void()>& prepare = {}) {
    std::vector<double> samples;
    for (int i = 0; i < repeat + 2; ++i) {
        if (prepare) prepare();
        const auto begin = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        if (i >= 2) {
            samples.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return {n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2, samples.back()};
}

/// The fastest of three runs of `work`, in seconds.
template <class Work>
double best_of_three(Work&& work) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace quorvanta::bench
