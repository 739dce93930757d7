// The analysis runs under the runtime mutex on every control-loop turn (1 ms)
// and on every status request: one poll with a full route list and deep
// sweeps, one status of a large finished run, and the result document of a
// typical run and of one at every bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "karv/analysis/VehicleAnalysis.h"

namespace {

using Bytes = karv::VehicleAnalysis::Bytes;

// 512 found routes, each with a queue and the deep sweeps; every route
// waits for its pause, so the poll walks them all and sends nothing.
void BM_AnalysisPollFullRouteList(benchmark::State& state) {
    karv::VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10}}, {"maxParallelEcus", 64}}, 1);
    analysis.setDiagnosticSender([](uint16_t, const Bytes&) {});
    for (uint32_t i = 0x11; analysis.routes.size() < karv::VehicleAnalysis::kMaxRoutes; ++i) analysis.addRoute(i, i);
    const auto start = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (size_t i = 0; i < analysis.routes.size(); ++i) {
        auto& route = analysis.routes[i];
        route.found = true;
        route.uds = true;
        route.kwp = true;
        route.planned = true;
        route.latenciesMs = {10, 20, 30, 40};
        route.sweeps.push_back({i, 0x1A, 0x00, 0xFF});
        route.sweeps.push_back({i, 0x21, 0x00, 0xFF});
        route.sweeps.push_back({i, 0x22, 0x0000, 0xFFFF});
        route.holdUntil = start + std::chrono::hours(1);
    }
    analysis.phase = "deep";
    analysis.poll(start);
    for (auto _ : state) {
        analysis.poll(start + std::chrono::milliseconds(1));
        benchmark::DoNotOptimize(analysis.requests);
    }
}
BENCHMARK(BM_AnalysisPollFullRouteList)->Unit(benchmark::kMicrosecond);

// A finished run with many found ECUs and samples near the result-size cap.
void BM_AnalysisStatusLargeRun(benchmark::State& state) {
    karv::VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    for (uint32_t i = 0x11; analysis.routes.size() < 64; ++i) analysis.addRoute(i, i);
    for (size_t r = 0; r < analysis.routes.size(); ++r) {
        auto& route = analysis.routes[r];
        route.found = true;
        route.uds = true;
        route.faultMemory = "read";
        for (uint32_t id = 0; id < 256 && analysis.resultSizeEstimate < 8000000; ++id) {
            Bytes request{0x22, static_cast<uint8_t>(0xF0 + (id >> 8)), static_cast<uint8_t>(id)};
            Bytes response{0x62, request[1], request[2]};
            response.resize(300, 'A');
            analysis.accept(r, request, response);
        }
        analysis.accept(r, {0x19, 0x02, 0x0C}, Bytes(400, 0x59));
    }
    analysis.state = "completed";
    state.counters["samples"] = static_cast<double>(analysis.positiveResponses);
    state.counters["estimate"] = static_cast<double>(analysis.resultSizeEstimate);
    for (auto _ : state) {
        auto document = analysis.status();
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_AnalysisStatusLargeRun)->Unit(benchmark::kMillisecond);

// result() builds the vehicle handed back to the caller while the loop and
// the bus timers wait. Arg 1: every bound reached (512 routes, samples up to
// the size limit, a full request log); arg 0: a dozen ECUs with a few dozen
// identifiers each.
void BM_AnalysisResult(benchmark::State& state) {
    const bool bounds = state.range(0) != 0;
    karv::VehicleAnalysis analysis({{"transport", "doip"}, {"targets", {0x10}}}, 1);
    const size_t routes = bounds ? karv::VehicleAnalysis::kMaxRoutes : 12;
    for (uint32_t i = 0x11; analysis.routes.size() < routes; ++i) analysis.addRoute(i, i);
    const uint32_t perRoute = bounds ? 256 : 40;
    for (size_t r = 0; r < analysis.routes.size(); ++r) {
        auto& route = analysis.routes[r];
        route.found = true;
        route.uds = true;
        route.faultMemory = "read";
        for (uint32_t id = 0; id < perRoute; ++id) {
            if (analysis.resultSizeEstimate >= karv::VehicleAnalysis::kResultSizeLimit) break;
            Bytes request{0x22, static_cast<uint8_t>(0xF0 + (id >> 8)), static_cast<uint8_t>(id)};
            Bytes response{0x62, request[1], request[2]};
            response.resize(bounds ? 120 : 24, 'A');
            analysis.accept(r, request, response);
        }
        analysis.accept(r, {0x19, 0x02, 0x0C}, Bytes(bounds ? 400 : 20, 0x59));
    }
    const size_t logEntries = bounds ? karv::VehicleAnalysis::kMaxLogEntries : 600;
    for (size_t i = 0; i < logEntries; ++i)
        analysis.log(0x11 + static_cast<uint32_t>(i % routes), {0x22, 0xF1, static_cast<uint8_t>(i)}, "positive", 12);
    analysis.state = "completed";
    size_t documentSize = 0;
    for (auto _ : state) {
        auto document = analysis.result();
        benchmark::DoNotOptimize(document);
        state.PauseTiming();
        documentSize = document.dump().size();
        state.ResumeTiming();
    }
    state.counters["samples"] = static_cast<double>(analysis.positiveResponses);
    state.counters["estimate"] = static_cast<double>(analysis.resultSizeEstimate);
    state.counters["document"] = static_cast<double>(documentSize);
}
BENCHMARK(BM_AnalysisResult)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
