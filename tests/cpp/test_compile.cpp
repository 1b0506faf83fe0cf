// Tests of model compilation: the weather model end to end in every semiring,
// grounded causes, leaves encoded once at their final width, model errors and
// thread lifetimes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "channels/ipc_reader.h"
#include "circuit/semiring.h"
#include "language/verbose.h"
#include "model/nelvar.h"

#include "model_support.h"
#include "thread_support.h"

using namespace nelvar;
using namespace nelvar::test_support;

namespace {

const std::vector<std::string> kWeatherLeaves = {"rain",   "-rain",       "u_temperature_0", "u_temperature_1",
                                                 "sunny",  "cloudy",      "wet_cause_0",     "-wet_cause_0",
                                                 "wet_cause_1", "-wet_cause_1"};

template <class S>
Nelvar<S> compile(const std::string& text, std::size_t value_size = 1,
                  std::optional<std::uint64_t> max_models = std::nullopt) {
    return Nelvar<S>::compile(text, value_size, false, max_models, 1e-3);
}

// Posts one message on a channel through the manager and waits until its
// reader has stored `first_leaf_raw` (the decoded first entry) in `leaf`.
template <class S>
void post(Nelvar<S>& nelvar, const std::string& channel, Vector value, std::uint32_t leaf, double first_leaf_raw) {
    ASSERT_TRUE(nelvar.manager.get_or_create_sender(channel).send({std::move(value), 1.0}));
    ASSERT_TRUE(eventually([&] {
        auto rc = nelvar.manager.circuit->lock();
        return std::abs(rc->leafs[leaf].get_value()[0] - first_leaf_raw) < 1e-9;
    })) << channel;
}

// The weather observed as: rain 0.65, temperature below 5 with 0.9, sky
// sunny 0.25 / cloudy 0.75.
template <class S>
Vector observe_and_evaluate(Nelvar<S>& nelvar) {
    post(nelvar, "/weather/rain", Vector{0.65}, 0, 0.65);
    post(nelvar, "/weather/temperature", Vector{0.9, 0.1}, 3, 0.1);
    post(nelvar, "/weather/sky", Vector{0.25, 0.75}, 5, 0.75);
    ResultMap results = nelvar.manager.circuit->lock()->full_update();
    EXPECT_EQ(results.size(), 1u);
    return results.at("/advice/stay_inside");
}

// P(stay_inside) = P(cold) · (1 − (1 − 0.9·rain)(1 − 0.2·cloudy)).
constexpr double kProbability = 0.9 * (1.0 - (1.0 - 0.9 * 0.65) * (1.0 - 0.2 * 0.75));
// Best world: cold, rain, wet_cause_0, not wet_cause_1, cloudy.
constexpr double kBestWorld = 0.9 * 0.65 * 0.9 * 0.8 * 0.75;

}  // namespace

TEST(CompileWeather, LogProbGivesTheProbability) {
    auto nelvar = compile<LogProb>(kWeatherModel);
    EXPECT_EQ(names_of(nelvar), kWeatherLeaves);
    Vector value = observe_and_evaluate(nelvar);
    ASSERT_EQ(value.size(), 1u);
    EXPECT_NEAR(value[0], kProbability, 1e-12);
}

TEST(CompileWeather, MaxProductGivesTheBestWorld) {
    auto nelvar = compile<MaxProduct>(kWeatherModel);
    EXPECT_NEAR(observe_and_evaluate(nelvar)[0], kBestWorld, 1e-12);
}

TEST(CompileWeather, FuzzyGivesTheTruthDegree) {
    // The best world's weakest leaf is rain (0.65).
    auto nelvar = compile<Fuzzy>(kWeatherModel);
    EXPECT_DOUBLE_EQ(observe_and_evaluate(nelvar)[0], 0.65);
}

TEST(CompileWeather, BooleanGivesTheTruthValue) {
    auto nelvar = compile<Boolean>(kWeatherModel);
    post(nelvar, "/weather/rain", Vector{1.0}, 0, 1.0);
    post(nelvar, "/weather/sky", Vector{0.0, 1.0}, 5, 1.0);
    post(nelvar, "/weather/temperature", Vector{1.0, 0.0}, 2, 1.0);
    EXPECT_EQ(nelvar.manager.circuit->lock()->full_update().at("/advice/stay_inside")[0], 1.0);
    // Warm: nothing is cold, so nobody stays inside.
    post(nelvar, "/weather/temperature", Vector{0.0, 1.0}, 2, 0.0);
    EXPECT_EQ(nelvar.manager.circuit->lock()->update().at("/advice/stay_inside")[0], 0.0);
}

TEST(CompileWeather, ProbGradientWidensEveryLeaf) {
    auto nelvar = compile<ProbGradient>(kWeatherModel);
    {
        auto rc = nelvar.manager.circuit->lock();
        EXPECT_EQ(rc->value_size, kWeatherLeaves.size() + 1);
        // wet_cause_1: its probability, then the derivative 1 of itself.
        std::vector<double> want(11, 0.0);
        want[0] = 0.2;
        want[9] = 1.0;
        EXPECT_EQ(rc->leafs[8].value.to_std(), want);
    }
    Vector value = observe_and_evaluate(nelvar);
    ASSERT_EQ(value.size(), 11u);
    EXPECT_NEAR(value[0], kProbability, 1e-12);
    // d/d u_temperature_0 (leaf 2): the formula is linear in it.
    EXPECT_NEAR(value[3], kProbability / 0.9, 1e-12);
}

// Every leaf of a compiled model, in every semiring, holds the probability
// its wiring gives it (sources at 0 or in their lowest interval, causes at
// their P(...)), encoded once at the circuit's final width: in ProbGradient
// 1 + the number of leaves, with the derivative 1 of the leaf itself, also
// for the cause leaves of variable heads, which only the solver names.
constexpr const char* kLeafValuesModel = R"(
temp(room1) <- source("/temp/room1", Number).
rain <- source("/rain", Probability).
room(room1).
hot(X) <- P(0.8) if room(X), temp(X) > 30.
wet <- P(0.25) if rain.
alarm if hot(room1), not wet.
alarm -> target("/alarm").
)";
// (name, probability, Boolean value: a complement leaf is true only where its
// atom cannot be)
struct PlannedLeafValue {
    std::string name;
    double p;
    double boolean;
};
const std::vector<PlannedLeafValue> kPlannedLeafValues = {
    {"u_temp_room1_0", 1.0, 1.0},      {"u_temp_room1_1", 0.0, 0.0},     {"rain", 0.0, 0.0},
    {"-rain", 1.0, 1.0},               {"wet_cause_0", 0.25, 1.0},       {"-wet_cause_0", 0.75, 0.0},
    {"hot_cause_0(room1)", 0.8, 1.0},  {"-hot_cause_0(room1)", 0.2, 0.0}};

template <class S>
void expect_planned_leaf_values(std::size_t value_size, bool factored) {
    SCOPED_TRACE(std::string(S::name) + (factored ? ", factored" : ", flat"));
    auto nelvar = Nelvar<S>::compile(kLeafValuesModel, value_size, false, std::nullopt, 1e-3, false, nullptr, factored);
    auto rc = nelvar.manager.circuit->lock();
    ASSERT_EQ(rc->leafs.size(), kPlannedLeafValues.size());
    const std::size_t width = S::kWidthFollowsLeaves ? rc->leafs.size() + 1 : value_size;
    EXPECT_EQ(rc->value_size, width);
    for (std::size_t i = 0; i < rc->leafs.size(); ++i) {
        const auto& [name, p, boolean] = kPlannedLeafValues[i];
        const Leaf<S>& leaf = rc->leafs[i];
        EXPECT_EQ(leaf.name, name);
        EXPECT_EQ(leaf.index, i);
        EXPECT_EQ(leaf.value.size(), width) << name;
        if constexpr (S::kWidthFollowsLeaves) {
            std::vector<double> want(width, 0.0);
            want[i + 1] = 1.0;
            std::vector<double> have = leaf.value.to_std();
            EXPECT_NEAR(have[0], p, 1e-15) << name;
            have[0] = 0.0;
            EXPECT_EQ(have, want) << name;
        } else if constexpr (std::is_same_v<S, LogProb> || std::is_same_v<S, MaxProduct> || std::is_same_v<S, Fuzzy>) {
            for (double v : leaf.get_value().to_std()) EXPECT_NEAR(v, p, 1e-15) << name;
        } else if constexpr (std::is_same_v<S, Boolean>) {
            for (double v : leaf.get_value().to_std()) EXPECT_EQ(v, boolean) << name;
        } else {
            EXPECT_NEAR(leaf.get_value()[0], p, 1e-15) << name;
        }
    }
}

TEST(CompileLeaves, EveryLeafIsCreatedWithItsFinalEncoding) {
    for (bool factored : {false, true}) {
        expect_planned_leaf_values<LogProb>(2, factored);
        expect_planned_leaf_values<MaxProduct>(1, factored);
        expect_planned_leaf_values<Fuzzy>(3, factored);
        expect_planned_leaf_values<Boolean>(1, factored);
        expect_planned_leaf_values<ProbGradient>(1, factored);
        expect_planned_leaf_values<CriticalExplanation>(4, factored);
    }
}

TEST(CompileLeaves, GradientsOfTheFactoredCompileEqualTheFlatOnes) {
    auto flat = compile<ProbGradient>(kLeafValuesModel);
    auto factored = Nelvar<ProbGradient>::compile(kLeafValuesModel, 1, false, std::nullopt, 1e-3, false, nullptr, true);
    const Vector a = flat.manager.circuit->lock()->full_update().at("/alarm");
    const Vector b = factored.manager.circuit->lock()->full_update().at("/alarm");
    ASSERT_EQ(a.size(), kPlannedLeafValues.size() + 1);
    ASSERT_EQ(b.size(), a.size());
    // alarm = u_1 * hot * (1 - rain * wet): with rain at 0 and temp in its
    // lowest interval the value is 0, and d/d u_temp_room1_1 (leaf 1) = 0.8.
    EXPECT_NEAR(a[0], 0.0, 1e-12);
    EXPECT_NEAR(a[2], 0.8, 1e-12);
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-12) << "entry " << k;
}

TEST(CompileWeather, CriticalExplanationGivesProbabilityAndBestWorld) {
    auto nelvar = compile<CriticalExplanation>(kWeatherModel, 4);
    Vector value = observe_and_evaluate(nelvar);
    ASSERT_EQ(value.size(), 4u);
    EXPECT_NEAR(value[0], kProbability, 1e-12);
    EXPECT_NEAR(value[1], kBestWorld, 1e-12);
}

TEST(Compile, GroundedCausesOfVariableHeads) {
    auto nelvar = compile<LogProb>(R"(
temp(room1) <- source("/temp/room1", Number).
temp(room2) <- source("/temp/room2", Number).
room(room1).
room(room2).
hot(X) <- P(0.8) if room(X), temp(X) > 30.
hot(Y) <- P(0.3) if room(Y), temp(Y) > 40.
alarm if hot(room1).
alarm if hot(room2).
alarm -> target("/alarm").
)");
    const auto leaf_names = names_of(nelvar);
    // Both clauses have cause index 0 (different head texts), so they share
    // the base name; the later probability wins.
    const auto& group = nelvar.parameter_groups.at("hot#0");
    EXPECT_EQ(group.size(), 2u);
    auto rc = nelvar.manager.circuit->lock();
    for (const std::string& cause : {std::string("hot_cause_0(room1)"), std::string("hot_cause_0(room2)")}) {
        EXPECT_NE(std::find(group.begin(), group.end(), cause), group.end()) << cause;
        auto at = std::find(leaf_names.begin(), leaf_names.end(), cause);
        ASSERT_NE(at, leaf_names.end()) << cause;
        const std::size_t i = at - leaf_names.begin();
        EXPECT_EQ(leaf_names.at(i + 1), "-" + cause);
        EXPECT_NEAR(rc->leafs[i].get_value()[0], 0.3, 1e-12);
        EXPECT_NEAR(rc->leafs[i + 1].get_value()[0], 0.7, 1e-12);
    }
}

TEST(Compile, VerboseMessagesInOrder) {
    testing::internal::CaptureStdout();
    auto nelvar = Nelvar<LogProb>::compile(R"(
a <- source("/a", Probability).
b if a.
b -> target("/b").
c if not a.
c -> target("/c").
)",
                                           1, true, std::nullopt, 1e-3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Nelvar setup with 2 source signals\n"
              "Generated ASP program for target b:\n{a}.\nb :- a.\nc :- not a.\n:- not b.\n\n"
              "Compiled Nelvar for target atom b into formula over 1 models\n"
              "Generated ASP program for target c:\n{a}.\nb :- a.\nc :- not a.\n:- not c.\n\n"
              "Compiled Nelvar for target atom c into formula over 1 models\n");

    testing::internal::CaptureStdout();
    compile<LogProb>(R"(a <- source("/a", Probability). b if a. b -> target("/b").)");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Compile, VerboseMessagesGoToTheThreadsSinkOneByOne) {
    const char* model = R"(a <- source("/a", Probability). b if a. b -> target("/b").)";
    std::vector<std::string> messages;
    testing::internal::CaptureStdout();
    {
        const ScopedVerboseSink sink([&](const std::string& text) { messages.push_back(text); });
        Nelvar<LogProb>::compile(model, 1, true, std::nullopt, 1e-3);
        // Another thread keeps standard output.
        std::thread([&] { Nelvar<LogProb>::compile(model, 1, true, std::nullopt, 1e-3); }).join();
    }
    const std::string elsewhere = testing::internal::GetCapturedStdout();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Nelvar setup with 2 source signals\n");
    EXPECT_EQ(messages[2], "Compiled Nelvar for target atom b into formula over 1 models\n");
    EXPECT_EQ(elsewhere, messages[0] + messages[1] + messages[2]);
    // The sink ends with its scope.
    testing::internal::CaptureStdout();
    Nelvar<LogProb>::compile(model, 1, true, std::nullopt, 1e-3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), elsewhere);
    EXPECT_EQ(messages.size(), 3u);
}

TEST(Compile, EmptyFormulasAndModelsWithoutTargets) {
    // No stable model: an output with an empty sum.
    auto never = compile<LogProb>(R"(a <- source("/a", Probability). b if a, not a. b -> target("/b").)");
    EXPECT_EQ(never.manager.circuit->lock()->targets().count("/b"), 1u);
    // Nothing to compile: leaves, but no output.
    auto none = compile<LogProb>(R"(a <- source("/a", Probability). junk without a full stop)");
    auto rc = none.manager.circuit->lock();
    EXPECT_EQ(rc->leafs.size(), 2u);
    EXPECT_TRUE(rc->targets().empty());
}

namespace {

template <class E>
std::string error_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(CompileErrors, ReturnedAndFatalWithExactTexts) {
    EXPECT_EQ(error_of<Error>([] {
                  compile<LogProb>(R"(a <- source("/a", Probability). b if a. c if a.
                                      b -> target("/x"). c -> target("/x").)");
              }),
              "Target channel '/x' is declared twice");
    EXPECT_EQ(error_of<Error>([] {
                  compile<LogProb>(R"(a <- source("/a", Probability). b if a. b if not a. b -> target("/b").)", 1, 1);
              }),
              "Stable model limit exceeded: found more than 1 stable model(s). Simplify the program or increase "
              "max_models.");
    // Exactly at the limit is fine.
    EXPECT_NO_THROW(
        compile<LogProb>(R"(a <- source("/a", Probability). b if a. b if not a. b -> target("/b").)", 1, 2));
    EXPECT_EQ(error_of<InternalError>([] { compile<ProbGradient>(kWeatherModel, 2); }),
              "ProbGradient does not support batching (value_size must be 1, got 2)");
    EXPECT_EQ(error_of<InternalError>([] { compile<CriticalExplanation>(kWeatherModel, 6); }),
              "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 6");
    EXPECT_EQ(error_of<InternalError>([] { compile<CriticalExplanation>(kWeatherModel, 0); }),
              "CriticalExplanation's value_size must be 4 * n_cells (P, v, tag, w blocks), got 0");
    EXPECT_NO_THROW(compile<CriticalExplanation>(kWeatherModel, 8));
    // A threshold in Arabic-Indic digits cannot be read: the statement is named.
    const std::string unreadable = error_of<Error>([] { compile<LogProb>("cold if t < \u0665."); });
    EXPECT_NE(unreadable.find("cold if t < \u0665."), std::string::npos) << unreadable;
}

TEST(CompileLifecycle, FailuresAndDroppedModelsLeaveNoReaderRunning) {
    const std::size_t before = settled_reader_count();
    // A program the solver refuses (an unsafe variable) after the readers
    // started: a model error naming the statement, with the solver's words.
    const std::string solver = error_of<ModelError>([] {
        compile<LogProb>(R"(a <- source("/a", Probability). x <- source("/x", Number). p(X) if a, x > 1.
                            p(b) -> target("/p").)");
    });
    EXPECT_NE(solver.find("line 1, column 60:"), std::string::npos) << solver;
    EXPECT_NE(solver.find("(in `p(X) if a, x > 1.`)"), std::string::npos) << solver;
    EXPECT_NE(solver.find("unsafe"), std::string::npos) << solver;
    EXPECT_TRUE(eventually([&] { return reader_count() == before; }));

    EXPECT_THROW(compile<LogProb>(R"(a <- source("/a", Probability). b if a. b -> target("/x"). b -> target("/x").)"),
                 Error);
    EXPECT_TRUE(eventually([&] { return reader_count() == before; }));

    std::weak_ptr<Guarded<ReactiveCircuit<LogProb>>> circuit;
    std::optional<IpcWriter> writer;
    {
        auto nelvar = compile<LogProb>(kWeatherModel);
        circuit = nelvar.manager.circuit;
        EXPECT_EQ(reader_count(), before + 3);
        writer.emplace(std::get<IpcWriter>(nelvar.make_writer_for("rain").writer));
    }
    // The writer keeps the rain reader, and through it the circuit, alive.
    EXPECT_TRUE(eventually([&] { return reader_count() == before + 1; }));
    EXPECT_FALSE(circuit.expired());
    writer.reset();
    EXPECT_TRUE(eventually([&] { return reader_count() == before; }));
    EXPECT_TRUE(eventually([&] { return circuit.expired(); }));
}
