// Throughput ratios of libklex against a peer measured in the same run: benchmarks register
// interleaved rounds of each pair, this reporter keeps each benchmark's best CPU time and prints
// peer time / libklex time for every pair, with the ratio each must reach.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace bench_support {

struct Pair {
    const char* klex;
    const char* peer;
    double required;  // lowest acceptable throughput ratio
};

// Shows the runs as the console reporter does and keeps each benchmark's best CPU time.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter(std::span<const Pair> pairs, int rounds) : pairs_(pairs), rounds_(rounds) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto [entry, fresh] = best_.try_emplace(run.run_name.function_name, run.GetAdjustedCPUTime());
            if (!fresh) entry->second = std::min(entry->second, run.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const {
        std::printf("\nThroughput ratios, libklex / peer (best CPU time of %d interleaved rounds):\n", rounds_);
        for (const Pair& pair : pairs_) {
            const auto mine = best_.find(pair.klex);
            const auto peer = best_.find(pair.peer);
            if (mine == best_.end() || peer == best_.end()) continue;
            const double ratio = peer->second / mine->second;
            std::printf("  %-36s vs %-36s %.3fx (required >= %.2fx) %s\n", pair.klex, pair.peer, ratio,
                        pair.required, ratio >= pair.required ? "ok" : "BELOW");
        }
    }

private:
    std::span<const Pair> pairs_;
    int rounds_;
    std::map<std::string, double> best_;
};

}  // namespace bench_support
