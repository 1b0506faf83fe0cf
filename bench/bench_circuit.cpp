// Benchmarks of the circuit core: node evaluation against a plain-array loop,
// allocations per evaluation, and the cost of an update after one leaf change.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"

// Counts allocations so the node benchmarks can report them per evaluation.
static std::atomic<std::size_t> g_allocations{0};
// GCC pairs its built-in idea of `new` with the `free` below; the pair is
// consistent because both replacements go through malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace nelvar {
namespace {

constexpr std::size_t kColumns = 8;

// rows x kColumns node over leaves 0..kColumns-1; row r uses a rotating half
// of the columns so rows differ.
struct NodeFixture {
    AlgebraicCircuit circuit;
    std::vector<Vector> leaves;

    NodeFixture(std::size_t rows, std::size_t value_size) : circuit(value_size) {
        SumProduct sp;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<std::uint32_t> product;
            for (std::size_t k = 0; k < kColumns / 2; ++k)
                product.push_back(static_cast<std::uint32_t>((r + k) % kColumns));
            sp.push_back(product);
        }
        circuit.add_sum_product(sp);
        for (std::size_t c = 0; c < kColumns; ++c) {
            std::vector<double> raw(value_size);
            for (std::size_t i = 0; i < value_size; ++i) raw[i] = 0.05 + 0.9 * double((i * 7 + c * 13) % 101) / 100.0;
            leaves.push_back(LogProb::encode_leaf_vec(Vector(std::move(raw)), static_cast<std::uint32_t>(c)));
        }
    }
    Vector evaluate() const {
        auto leaf = [this](std::uint32_t i) -> const Vector& { return leaves[i]; };
        auto edge = [](std::uint32_t) -> const Vector& { fail("no edges"); };
        return evaluate_node<LogProb>(circuit, leaf, edge);
    }
};

void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs/eval"] =
        benchmark::Counter(double(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_LogProbNode(benchmark::State& state) {
    NodeFixture f(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const std::size_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(f.evaluate());
    report_allocations(state, before);
}
// 1 x 8 and 64 x 8 report the same allocations per evaluation.
BENCHMARK(BM_LogProbNode)->Args({1, 4096})->Args({64, 4096})->Args({64, 64})->Unit(benchmark::kMicrosecond);

// The same streaming log-sum-exp written directly over plain arrays, with
// buffers allocated once outside the timed loop.
void BM_HandWrittenLogSumExp(benchmark::State& state) {
    const std::size_t rows = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1));
    NodeFixture f(rows, n);
    std::vector<const double*> cols;
    for (const Vector& v : f.leaves) cols.push_back(v.data());
    std::vector<std::vector<std::uint32_t>> row_cols(f.circuit.minterms.begin(), f.circuit.minterms.end());
    std::vector<double> term(n), m(n), s(n), out(n);
    for (auto _ : state) {
        std::fill(m.begin(), m.end(), -INFINITY);
        std::fill(s.begin(), s.end(), 0.0);
        for (const auto& row : row_cols) {
            std::fill(term.begin(), term.end(), 0.0);
            for (std::uint32_t c : row) {
                const double* x = cols[c];
                for (std::size_t i = 0; i < n; ++i) term[i] += x[i];
            }
            for (std::size_t i = 0; i < n; ++i) {
                const double x = term[i];
                if (m[i] == -INFINITY) {
                    m[i] = x;
                    s[i] = 1.0;
                } else if (x > m[i]) {
                    s[i] = s[i] * std::exp(m[i] - x) + 1.0;
                    m[i] = x;
                } else {
                    s[i] += std::exp(x - m[i]);
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = m[i] + std::log(s[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HandWrittenLogSumExp)->Args({64, 4096})->Args({64, 64})->Unit(benchmark::kMicrosecond);

// 10,000 independent targets, each (a AND b) OR c over its own three leaves.
constexpr std::uint32_t kTargets = 10000;
constexpr std::size_t kTargetSize = 16;

ReactiveCircuit<LogProb> many_targets() {
    ReactiveCircuit<LogProb> rc(kTargetSize);
    for (std::uint32_t t = 0; t < kTargets; ++t) {
        const std::uint32_t a = rc.add_leaf(Vector(kTargetSize, 0.3), "a", 0.0);
        const std::uint32_t b = rc.add_leaf(Vector(kTargetSize, 0.6), "b", 0.0);
        const std::uint32_t c = rc.add_leaf(Vector(kTargetSize, 0.2), "c", 0.0);
        rc.add_sum_product({{a, b}, {c}}, "/target/" + std::to_string(t));
    }
    rc.update();
    return rc;
}

// update_leaf + update after one leaf change, everything else unchanged.
void BM_UpdateAfterOneLeafChange(benchmark::State& state) {
    ReactiveCircuit<LogProb> rc = many_targets();
    const Vector values[2] = {Vector(kTargetSize, 0.25), Vector(kTargetSize, 0.75)};
    std::size_t flip = 0;
    for (auto _ : state) {
        ++flip;
        rc.update_leaf(3 * 4321, values[flip & 1], double(flip));
        benchmark::DoNotOptimize(rc.update());
    }
}
BENCHMARK(BM_UpdateAfterOneLeafChange)->Unit(benchmark::kNanosecond);

// Evaluating the changed node alone, the lower bound of the update above.
void BM_EvaluateThatNodeAlone(benchmark::State& state) {
    ReactiveCircuit<LogProb> rc = many_targets();
    const AlgebraicCircuit& node = rc.structure.node(rc.targets().at("/target/4321"));
    auto leaf = [&](std::uint32_t i) -> const Vector& { return rc.leafs[i].value; };
    auto edge = [&](std::uint32_t e) -> const Vector& { return rc.structure.edge(e); };
    for (auto _ : state) benchmark::DoNotOptimize(evaluate_node<LogProb>(node, leaf, edge));
}
BENCHMARK(BM_EvaluateThatNodeAlone)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace nelvar
