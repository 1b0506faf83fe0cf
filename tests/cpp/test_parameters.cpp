// Tests of clause parameters: the shared gradient step over the groundings of
// a P(...) clause, and the selection of one source's gradients.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "circuit/semiring.h"
#include "model/nelvar.h"
#include "model/parameters.h"

using namespace nelvar;

namespace {

// Two groundings of one clause (hot#0), a ground clause (alarm#0) and a
// plain source.
const char* kRooms = R"(
rain <- source("/weather/rain", Probability).
temp(room1) <- source("/temp/room1", Number).
temp(room2) <- source("/temp/room2", Number).
room(room1).
room(room2).
hot(X) <- P(0.8) if room(X), temp(X) > 30.
alarm <- P(0.6) if rain.
alarm if hot(room1).
alarm if hot(room2).
alarm -> target("/alarm").
)";

const char* kWeather = R"(
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
cold if temperature < 5.
warm if temperature > 25.
stay_inside if wet, cold.
stay_inside if warm, sunny.
stay_inside -> target("/advice/stay_inside").
)";

Nelvar<ProbGradient> compile_gradient(const char* text) {
    return Nelvar<ProbGradient>::compile(text, 1, false, std::nullopt, 1e-3);
}

// Leaf name -> the leaf's whole value, read under the circuit lock.
std::map<std::string, Vector> values_by_name(Nelvar<ProbGradient>& nelvar) {
    auto rc = nelvar.manager.circuit->lock();
    std::map<std::string, Vector> values;
    for (const auto& leaf : rc->leafs) values[leaf.name] = leaf.value;
    return values;
}

const std::string kRoom1 = "hot_cause_0(room1)";
const std::string kRoom2 = "hot_cause_0(room2)";

TEST(FitParameters, GroundingsMoveTogetherAndPartnersFollow) {
    auto nelvar = compile_gradient(kRooms);
    ASSERT_EQ(nelvar.parameter_groups.at("hot#0"), (std::vector<std::string>{kRoom1, kRoom2}));
    const auto before = values_by_name(nelvar);

    fit_parameters(nelvar, {{kRoom1, 0.5}, {kRoom2, -0.1}, {"rain", 2.0}}, 0.1, 1.0, std::nullopt, 1.0);

    const auto after = values_by_name(nelvar);
    for (const std::string& cause : {kRoom1, kRoom2}) {
        EXPECT_NEAR(after.at(cause)[0], 0.76, 1e-12) << cause;
        EXPECT_NEAR(after.at("-" + cause)[0], 0.24, 1e-12) << cause;
    }
    // The new values keep each leaf's own derivative slot.
    auto rc = nelvar.manager.circuit->lock();
    for (const auto& leaf : rc->leafs) {
        ASSERT_EQ(leaf.value.size(), rc->leafs.size() + 1) << leaf.name;
        for (std::size_t k = 1; k < leaf.value.size(); ++k)
            EXPECT_EQ(leaf.value[k], k == leaf.index + 1 ? 1.0 : 0.0) << leaf.name << " slot " << k;
    }
    // A source and a group without gradients keep their values.
    EXPECT_EQ(after.at("rain")[0], before.at("rain")[0]);
    EXPECT_EQ(after.at("alarm_cause_0")[0], before.at("alarm_cause_0")[0]);
}

TEST(FitParameters, SelectionAndClamping) {
    struct Case {
        const char* what;
        std::map<std::string, double> gradients;
        std::optional<std::vector<std::string>> parameters;
        double hot;    // expected value of both hot groundings
        double alarm;  // expected value of alarm_cause_0
    };
    const Case cases[] = {
        {"no group selected", {{kRoom1, 1.0}, {"alarm_cause_0", 1.0}}, std::vector<std::string>{}, 0.8, 0.6},
        {"unknown key", {{kRoom1, 1.0}, {"alarm_cause_0", 1.0}}, std::vector<std::string>{"hot#7"}, 0.8, 0.6},
        {"one group", {{kRoom1, 1.0}, {"alarm_cause_0", 1.0}}, std::vector<std::string>{"alarm#0"}, 0.8, 0.5},
        {"every group", {{kRoom1, 1.0}, {"alarm_cause_0", 1.0}}, std::nullopt, 0.7, 0.5},
        {"below zero", {{kRoom2, 100.0}}, std::nullopt, 0.0, 0.6},
        {"above one", {{kRoom1, -100.0}, {"alarm_cause_0", -100.0}}, std::nullopt, 1.0, 1.0},
        {"unknown names", {{"nothing", 5.0}, {"-" + kRoom1, 5.0}}, std::nullopt, 0.8, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto nelvar = compile_gradient(kRooms);
        fit_parameters(nelvar, c.gradients, 0.1, 1.0, c.parameters, 1.0);
        const auto after = values_by_name(nelvar);
        for (const std::string& cause : {kRoom1, kRoom2}) {
            EXPECT_NEAR(after.at(cause)[0], c.hot, 1e-12);
            EXPECT_NEAR(after.at("-" + cause)[0], 1.0 - c.hot, 1e-12);
        }
        EXPECT_NEAR(after.at("alarm_cause_0")[0], c.alarm, 1e-12);
        EXPECT_NEAR(after.at("-alarm_cause_0")[0], 1.0 - c.alarm, 1e-12);
    }
}

TEST(FitParameters, StepReachesTheTargetThroughTheLeafUpdate) {
    auto nelvar = compile_gradient(kRooms);
    nelvar.manager.circuit->lock()->full_update();
    // No gradient: every update carries the unchanged value and is ignored,
    // so nothing becomes invalid.
    fit_parameters(nelvar, {}, 0.1, 1.0, std::nullopt, 1.0);
    EXPECT_TRUE(nelvar.manager.circuit->lock()->update().empty());

    fit_parameters(nelvar, {{kRoom1, 1.0}}, 0.1, 1.0, std::nullopt, 2.0);
    const ResultMap results = nelvar.manager.circuit->lock()->update();
    ASSERT_EQ(results.count("/alarm"), 1u);
    // A step below the update threshold is ignored like any leaf change.
    fit_parameters(nelvar, {{kRoom1, 1e-3}}, 0.1, 1.0, std::nullopt, 3.0);
    EXPECT_TRUE(nelvar.manager.circuit->lock()->update().empty());
    EXPECT_NEAR(values_by_name(nelvar).at(kRoom1)[0], 0.7, 1e-12);
}

// Two groups over one leaf: the second must start from the value before the
// first group's step, not from the value that step left behind.
TEST(FitParameters, EveryGroupReadsTheValuesBeforeTheFirstChange) {
    ReactiveCircuit<ProbGradient> rc(3);
    rc.add_leaf(Vector{0.5, 0.0, 0.0}, "x", 0.0);
    rc.add_leaf(Vector{0.5, 0.0, 0.0}, "-x", 0.0);
    const ParameterGroups groups = {{"a#0", {"x"}}, {"b#0", {"x"}}};
    fit_parameters(groups, rc, {{"x", 1.0}}, 0.1, 1.0, std::nullopt, 1.0);
    EXPECT_NEAR(rc.leafs[0].value[0], 0.4, 1e-12);
    EXPECT_NEAR(rc.leafs[1].value[0], 0.6, 1e-12);
}

TEST(SourceGradients, NamesPerKindOfSource) {
    auto nelvar = compile_gradient(kWeather);
    const LeafGradients gradients = {{"rain", 0.1},        {"-rain", 0.2},  {"u_temperature_0", 0.3},
                                     {"u_temperature_2", 0.4}, {"sunny", 0.5}, {"wet_cause_0", 0.6}};
    struct Case {
        std::string key;
        LeafGradients expected;
    };
    const Case cases[] = {
        {"rain", {{"rain", 0.1}}},
        {"/weather/rain", {{"rain", 0.1}}},
        // Two thresholds, three intervals; u_temperature_1 has no gradient.
        {"temperature", {{"u_temperature_0", 0.3}, {"u_temperature_2", 0.4}}},
        {"/weather/temperature", {{"u_temperature_0", 0.3}, {"u_temperature_2", 0.4}}},
        {"/weather/sky", {{"sunny", 0.5}}},
        // A categorical source is found by its channel only.
        {"sunny", {}},
        {"wet", {}},
        {"/nowhere", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(source_gradients(nelvar.model, gradients, c.key), c.expected);
    }
    EXPECT_EQ(source_gradient_names(nelvar.model, "temperature"),
              (std::vector<std::string>{"u_temperature_0", "u_temperature_1", "u_temperature_2"}));
}

TEST(SourceGradients, FirstMatchInStatementOrderWins) {
    // Two sources and a categorical source share one channel: the first
    // source wins, and sources go before categorical sources.
    Model model = Model::from_str(R"(
{up, down} <- source("/x", Categorical).
a <- source("/x", Probability).
b <- source("/x", Boolean).
)");
    EXPECT_EQ(source_gradient_names(model, "/x"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(source_gradient_names(model, "b"), (std::vector<std::string>{"b"}));
    // A numeric source that the wiring never registered has no interval names.
    Model numeric = Model::from_str(R"(n <- source("/n", Number).)");
    EXPECT_TRUE(source_gradient_names(numeric, "n").empty());
}

}  // namespace
