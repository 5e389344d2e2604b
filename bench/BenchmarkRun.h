#pragma once

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>

#include "bench/BenchmarkHome.h"
#include "bench/ResultTable.h"

namespace tavro::bench {

// What the benchmark files share within one run of tavro-store-bench.

// The run's figures.
ResultTable& results();

// Forgets the process's peak resident set size so far (Linux /proc/self/clear_refs), so that the
// next peakRSSKiB() covers only what ran in between.
void resetPeakRSS();
// The process's peak resident set size since the last reset, in KiB (VmHWM).
long peakRSSKiB();

// A figure measured for one home: the benchmark is named "<home label>/<figure id>", runs one call
// per repetition, and the reporter files its median under the figure. `body` runs with the home
// active; an exception it throws skips the figure with the exception's text.
using FigureBody = std::function<void(benchmark::State&, BenchmarkHome&, const std::string& figure)>;
void registerFigure(BenchmarkHome& home, const std::string& id, const std::string& title, ResultTable::Goal goal,
                    double goalValue, int repetitions, bool manualTime, FigureBody body);

// Skips the running figure with `reason`, shown in the table in its place.
void skipFigure(benchmark::State& state, BenchmarkHome& home, const std::string& figure, const std::string& reason);

// The store operations on one home (StoreBenchmark.cpp) and the whole-process figures through the
// built server binary (ProcessBenchmark.cpp).
void registerStoreBenchmarks(BenchmarkHome& home);
void registerProcessBenchmarks(BenchmarkHome& home, const std::filesystem::path& server);

}  // namespace tavro::bench
