// Benchmarks of adaptation by change frequency: the cost of an update after a
// change of the fast leaf once adapted, against a full update, and adapt itself.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "circuit/reactive.h"
#include "circuit/semiring.h"

namespace nelvar {
namespace {

// `leaves` leaves: leaf 0 changes ten times a second, every other leaf once in
// a hundred seconds, both driven through the leaf update with timestamps.
// 2 * leaves rows in all, split into targets of `rows_per_target` rows; each
// row reads three random slow leaves and, every second row, the fast leaf, so
// every target depends on the fast leaf.
ReactiveCircuit<LogProb> generated(std::size_t leaves, std::size_t rows_per_target) {
    ReactiveCircuit<LogProb> rc(1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> probability(0.05, 0.95);
    for (std::size_t i = 0; i < leaves; ++i) rc.add_leaf(Vector{probability(rng)}, "l" + std::to_string(i), 0.0);
    std::uniform_int_distribution<std::uint32_t> slow(1, static_cast<std::uint32_t>(leaves - 1));
    for (std::size_t t = 0; t < 2 * leaves / rows_per_target; ++t) {
        SumProduct rows;
        for (std::size_t r = 0; r < rows_per_target; ++r) {
            std::vector<std::uint32_t> row{slow(rng), slow(rng), slow(rng)};
            if (r % 2 == 0) row.push_back(0);
            rows.push_back(row);
        }
        rc.add_sum_product(rows, "t" + std::to_string(t));
    }
    for (int k = 0; k < 3; ++k)
        for (std::uint32_t i = 1; i < leaves; ++i) rc.update_leaf(i, Vector{probability(rng)}, 100.0 * k);
    for (int k = 0; k < 30; ++k) rc.update_leaf(0, Vector{k % 2 ? 0.3 : 0.7}, 0.1 * k);
    rc.full_update();
    return rc;
}

// Bounds 1, 2, ..., 20 changes per second: the fast leaf gets level 0, the
// slow ones level 1.
void adapt_for_bench(ReactiveCircuit<LogProb>& rc) { rc.adapt(1.0, 20); }

void change_fast_leaf_then_update(benchmark::State& state, bool adapted) {
    auto rc = generated(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    if (adapted) adapt_for_bench(rc);
    rc.full_update();
    double t = 10.0;
    int k = 0;
    for (auto _ : state) {
        rc.update_leaf(0, Vector{++k % 2 ? 0.3 : 0.7}, t += 0.1);
        benchmark::DoNotOptimize(rc.update());
    }
    state.counters["nodes"] = static_cast<double>(rc.structure.node_count());
    state.counters["fast_leaf_dependents"] = static_cast<double>(rc.leafs[0].dependencies.size());
}

void BM_UpdateAfterFastChange_Adapted(benchmark::State& state) { change_fast_leaf_then_update(state, true); }
void BM_UpdateAfterFastChange_NotAdapted(benchmark::State& state) { change_fast_leaf_then_update(state, false); }

void BM_FullUpdate_Adapted(benchmark::State& state) {
    auto rc = generated(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    adapt_for_bench(rc);
    for (auto _ : state) benchmark::DoNotOptimize(rc.full_update());
    state.counters["nodes"] = static_cast<double>(rc.structure.node_count());
}

void BM_Adapt(benchmark::State& state) {
    const auto original = generated(static_cast<std::size_t>(state.range(0)), 200);
    for (auto _ : state) {
        state.PauseTiming();
        auto rc = original;
        state.ResumeTiming();
        adapt_for_bench(rc);
        benchmark::DoNotOptimize(rc.partition.data());
    }
}

// Arguments: leaves, rows per target (50, 10 and 2 targets at 1,000 leaves).
#define NELVAR_TARGET_SHAPES ->Args({1000, 40})->Args({1000, 200})->Args({1000, 1000})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_UpdateAfterFastChange_Adapted) NELVAR_TARGET_SHAPES;
BENCHMARK(BM_UpdateAfterFastChange_NotAdapted) NELVAR_TARGET_SHAPES;
BENCHMARK(BM_FullUpdate_Adapted) NELVAR_TARGET_SHAPES;
BENCHMARK(BM_Adapt)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nelvar
