// Reader latency: the time from posting a message on a channel to its value
// standing in the circuit leaves, with median and 99th percentile reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <immintrin.h>
#include <memory>
#include <optional>
#include <vector>

#include "channels/manager.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"
#include "model/nelvar.h"

using namespace nelvar;

namespace {

using Clock = std::chrono::steady_clock;

const char* kWeather = R"(
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.2) if cloudy.
cold if temperature < 5.
stay_inside if wet, cold.
stay_inside -> target("/advice/stay_inside").
)";

// The rain channel of the compiled weather model: its dual reader updates
// `rain` and `-rain`, each invalidating the target's node.  Each iteration
// posts a value the leaves do not hold yet and spins until the second leaf
// of the message holds it; the poller takes the circuit lock only briefly,
// like any other caller.
template <class S>
void BM_DualReaderLatency(benchmark::State& state) {
    auto model = Nelvar<S>::compile(kWeather, 1, false, std::nullopt, 1e-3);
    const SharedCircuit<S> circuit = model.manager.circuit;
    MessageSender sender = model.manager.get_or_create_sender("/weather/rain");

    std::vector<double> latencies;
    latencies.reserve(state.max_iterations);
    double value = 0.0;
    double timestamp = 0.0;
    for (auto _ : state) {
        value = value == 0.25 ? 0.75 : 0.25;
        const Vector negated = S::encode_leaf_vec(Vector{1.0 - value}, 1);
        const auto start = Clock::now();
        sender.send({Vector{value}, timestamp += 1.0});
        while (!(circuit->lock()->leafs[1].value == negated)) {
            for (int i = 0; i < 16; ++i) _mm_pause();
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    // The mean (the Time column) also carries the rare descheduled waits.
    state.counters["p999_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 999 / 1000)];
}

BENCHMARK_TEMPLATE(BM_DualReaderLatency, LogProb)->Iterations(20000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_DualReaderLatency, Fuzzy)->Iterations(20000)->UseRealTime();

}  // namespace
