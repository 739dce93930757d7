// analyzeCandump on an in-memory candump -L log of busy workshop traffic:
// parsing, ISO-TP reassembly, pairing and conversation ranking. The time per
// frame must stay flat from 10 000 to 1 000 000 frames.
#include <benchmark/benchmark.h>

#include <string>

#include "CandumpTraffic.h"
#include "buslog-import/LogReaders.h"

namespace {

void BM_AnalyzeCandump(benchmark::State& state) {
    const auto frames = static_cast<size_t>(state.range(0));
    const std::string log = karv::bench::CandumpTraffic::log(frames);
    size_t messages = 0;
    for (auto _ : state) {
        const karv::canlog::AnalysisResult result = karv::canlog::analyzeCandump(log);
        messages = result.messages.size();
        benchmark::DoNotOptimize(messages);
    }
    if (messages == 0) state.SkipWithError("no messages were reassembled");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frames));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
    state.SetComplexityN(static_cast<int64_t>(frames));
    state.counters["s_per_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(frames),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_AnalyzeCandump)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
