// Benchmarks of the model language: parsing and translation of a
// 1,000-statement model against solving its programs, and raw enumeration.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "language/asp.h"
#include "language/model.h"

namespace {

using nelvar::Model;

// 1,000 statements: a few sources and causes (so each target has a few
// hundred stable models) and a long body of plain rules and comparisons, the
// bulk of a realistic model text.
std::string thousand_statement_model() {
    std::string text;
    for (int i = 0; i < 3; ++i) text += "s" + std::to_string(i) + " <- source(\"/s/" + std::to_string(i) + "\", Probability).\n";
    text += "t0 <- source(\"/t/0\", Number).\n";
    text += "{sunny, cloudy} <- source(\"/sky\", Categorical).\n";
    text += "w <- P(0.9) if s0.\n";
    text += "w <- P(0.2) if cloudy.\n";
    text += "d0 if s1.\n";
    int statements = 8 + 3;  // the lines above and the three targets below
    int k = 1;
    for (; statements < 1000; ++k, ++statements) {
        const std::string d = "d" + std::to_string(k);
        const std::string previous = "d" + std::to_string(k - 1);
        switch (k % 4) {
            case 0: text += d + " if " + previous + ", not s2.   # a comment\n"; break;
            case 1: text += d + " if " + previous + " and t0 > 5.\n"; break;
            case 2: text += d + " if " + previous + ", t0 > 7.5, sunny.\n"; break;
            default: text += d + " if " + previous + ".\n"; break;
        }
    }
    text += "w -> target(\"/w\").\n";
    text += "d1 -> target(\"/d1\").\n";
    text += "d" + std::to_string(k - 1) + " -> target(\"/chain\").\n";
    return text;
}

// Registry entries as the signal wiring makes them for ground comparisons.
void register_thresholds(Model& model) {
    for (const auto& source : model.sources) {
        if (source.dtype != nelvar::DataType::Number) continue;
        std::vector<nelvar::ThresholdEntry> entries;
        std::set<std::string> seen;
        for (const auto& clause : model.clauses)
            for (const auto& comparison : clause.comparisons)
                if (comparison.atom == source.atom && seen.insert(comparison.name).second)
                    entries.push_back({comparison.threshold, comparison.op == '>', comparison.name});
        model.threshold_registry[source.atom] = std::move(entries);
    }
}

void BM_ParseAndTranslate1000(benchmark::State& state) {
    const std::string text = thousand_statement_model();
    for (auto _ : state) {
        Model model = Model::from_str(text);
        register_thresholds(model);
        for (std::size_t t = 0; t < model.targets.size(); ++t) benchmark::DoNotOptimize(model.to_asp(t));
    }
}
BENCHMARK(BM_ParseAndTranslate1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_SolvePrograms1000(benchmark::State& state) {
    Model model = Model::from_str(thousand_statement_model());
    register_thresholds(model);
    std::vector<std::string> programs;
    for (std::size_t t = 0; t < model.targets.size(); ++t) programs.push_back(model.to_asp(t));
    std::size_t models = 0;
    for (auto _ : state) {
        models = 0;
        for (const auto& program : programs) models += nelvar::asp::solve(program, std::nullopt).size();
    }
    state.counters["models"] = static_cast<double>(models);
}
BENCHMARK(BM_SolvePrograms1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Sixteen free choices: 2^16 stable models of 16 atoms each.  bench_solve.py
// solves the same program through clingo's Python API for comparison.
std::string free_choices_program(int n) {
    std::string program;
    for (int i = 0; i < n; ++i) program += "{a" + std::to_string(i) + "}.\n";
    return program;
}

void BM_SolveFreeChoices16(benchmark::State& state) {
    const std::string program = free_choices_program(16);
    std::size_t models = 0;
    for (auto _ : state) models = nelvar::asp::solve(program, std::nullopt).size();
    state.counters["models"] = static_cast<double>(models);
}
// Process CPU time, so that any solver thread counts as well.
BENCHMARK(BM_SolveFreeChoices16)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
