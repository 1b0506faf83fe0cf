// Tests of the translation of parsed models into answer-set programs: the two
// worked programs byte for byte, threshold intervals, causes and guards.
#include <gtest/gtest.h>

#include "language/dnf.h"
#include "language/matching.h"
#include "language/model.h"

#include "model_support.h"

namespace nelvar {
namespace {

using test_support::kWeatherModel;
using test_support::kWeatherProgram;

// Program text of a model for its first target, with the registry entries the
// signal wiring would make.
std::string program_of(const std::string& text, std::map<std::string, std::vector<ThresholdEntry>> registry = {}) {
    Model model = Model::from_str(text);
    model.threshold_registry = std::move(registry);
    return model.to_asp(0);
}

TEST(ModelToAsp, WeatherProgram) {
    EXPECT_EQ(program_of(kWeatherModel, {{"temperature", {{5, false, "temperature_lt_5"}}}}), kWeatherProgram);
}

TEST(ModelToAsp, ParameterizedProgram) {
    const std::string model =
        "temp(room1) <- source(\"/temp/room1\", Number).\n"
        "temp(room2) <- source(\"/temp/room2\", Number).\n"
        "room(room1).\n"
        "room(room2).\n"
        "hot(X) <- P(0.8) if room(X), temp(X) > 30.\n"
        "hot(room1) -> target(\"/hot/room1\").\n";
    const std::map<std::string, std::vector<ThresholdEntry>> registry{
        {"temp(room1)", {{30, true, "temp_room1_gt_30"}}},
        {"temp(room2)", {{30, true, "temp_room2_gt_30"}}},
    };
    EXPECT_EQ(program_of(model, registry),
              "1 { u_temp_room1_0 ; u_temp_room1_1 } 1.\n"
              "temp_room1_gt_30 :- u_temp_room1_1.\n"
              "1 { u_temp_room2_0 ; u_temp_room2_1 } 1.\n"
              "temp_room2_gt_30 :- u_temp_room2_1.\n"
              "nelvar_temp_gt_30(room1) :- temp_room1_gt_30.\n"
              "nelvar_temp_gt_30(room2) :- temp_room2_gt_30.\n"
              "room(room1).\n"
              "room(room2).\n"
              "{hot_cause_0(X)} :- room(X).\n"
              "hot(X) :- hot_cause_0(X), room(X), nelvar_temp_gt_30(X).\n"
              ":- not hot(room1).\n");
}

TEST(ModelToAsp, IntervalsCoverEachComparison) {
    const std::string model = "x <- source(\"/x\", Number).\nt -> target(\"/t\").\n";
    EXPECT_EQ(program_of(model, {{"x", {{5, false, "x_lt_5"}, {5, true, "x_gt_5"}, {10, false, "x_lt_10"}}}}),
              "1 { u_x_0 ; u_x_1 ; u_x_2 } 1.\n"
              "x_lt_5 :- u_x_0.\n"
              "x_gt_5 :- u_x_1.\n"
              "x_gt_5 :- u_x_2.\n"
              "x_lt_10 :- u_x_0.\n"
              "x_lt_10 :- u_x_1.\n"
              ":- not t.\n");
    // Thresholds closer than 1e-12 are one threshold, and each comparison
    // finds it.
    EXPECT_EQ(program_of(model, {{"x", {{5, true, "x_gt_5"}, {5.0000000000001, false, "x_lt_5_0000000000001"}}}}),
              "1 { u_x_0 ; u_x_1 } 1.\n"
              "x_gt_5 :- u_x_1.\n"
              "x_lt_5_0000000000001 :- u_x_0.\n"
              ":- not t.\n");
    // A threshold written with more digits than a double holds reads as
    // infinity; it still finds its own interval.
    const Model huge = Model::from_str("c if x > 1" + std::string(400, '0') + ".");
    ASSERT_EQ(huge.clauses.at(0).comparisons.size(), 1u);
    const ComparisonLiteral& infinite = huge.clauses[0].comparisons[0];
    EXPECT_EQ(infinite.name, "x_gt_inf");
    EXPECT_EQ(program_of(model, {{"x", {{infinite.threshold, true, infinite.name},
                                        {infinite.threshold, false, "x_lt_inf"}}}}),
              "1 { u_x_0 ; u_x_1 } 1.\n"
              "x_gt_inf :- u_x_1.\n"
              "x_lt_inf :- u_x_0.\n"
              ":- not t.\n");
    // No registry entry, or an empty one: no line.
    EXPECT_EQ(program_of(model), ":- not t.\n");
    EXPECT_EQ(program_of(model, {{"x", {}}}), ":- not t.\n");
}

TEST(ModelToAsp, SourcesChoicesAndCauses) {
    struct Case {
        const char* model;
        const char* program;
    };
    const Case cases[] = {
        // An unused Probability source and an uncompared Number source write nothing.
        {"r <- source(\"/r\", Probability). n <- source(\"/n\", Number). t -> target(\"/t\"). t.", "t.\n:- not t.\n"},
        // `not rain` still makes rain a choice; the rule keeps the negation.
        {"rain <- source(\"/r\", Boolean). dry if not rain. dry -> target(\"/d\").",
         "{rain}.\ndry :- not rain.\n:- not dry.\n"},
        // A body using the predicate with a variable makes every such source a choice.
        {"on(a) <- source(\"/a\", Boolean). on(b) <- source(\"/b\", Boolean). lit(X) if on(X). t -> target(\"/t\").",
         "{on(a)}.\n{on(b)}.\nlit(X) :- on(X).\n:- not t.\n"},
        // Causes are counted per head text, in statement order.
        {"wet <- P(0.1) if a. wet <- P(0.2) if b. dry <- P(0.3). wet <- P(0.4). wet if c. t -> target(\"/t\").",
         "{wet_cause_0}.\nwet :- wet_cause_0, a.\n{wet_cause_1}.\nwet :- wet_cause_1, b.\n"
         "{dry_cause_0}.\ndry :- dry_cause_0.\n{wet_cause_2}.\nwet :- wet_cause_2.\nwet :- c.\n:- not t.\n"},
        {"room(room1). noise <- P(0.05). t -> target(\"/t\").",
         "room(room1).\n{noise_cause_0}.\nnoise :- noise_cause_0.\n:- not t.\n"},
        // Guards keep non-source literals with their negation; a clause whose
        // body holds only sources and comparisons gets an unguarded choice.
        {"temp(r) <- source(\"/r\", Number). hot(X) <- P(0.5) if room(X), not cold(X), temp(X) > 3. "
         "warm(X) <- P(0.5) if temp(X) > 1. t -> target(\"/t\").",
         "nelvar_temp_gt_3(r) :- temp_r_gt_3.\nnelvar_temp_gt_1(r) :- temp_r_gt_1.\n"
         "{hot_cause_0(X)} :- room(X), not cold(X).\nhot(X) :- hot_cause_0(X), room(X), not cold(X), "
         "nelvar_temp_gt_3(X).\n{warm_cause_0(X)}.\nwarm(X) :- warm_cause_0(X), nelvar_temp_gt_1(X).\n:- not t.\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(program_of(c.model), c.program) << "model: " << c.model;
}

TEST(ModelToAsp, ProgramsDifferOnlyInTheTargetLine) {
    Model model = Model::from_str("a <- source(\"/a\", Probability). b if a. c if not a. "
                                  "b -> target(\"/b\"). c -> target(\"/c\").");
    EXPECT_EQ(model.to_asp(0), "{a}.\nb :- a.\nc :- not a.\n:- not b.\n");
    EXPECT_EQ(model.to_asp(1), "{a}.\nb :- a.\nc :- not a.\n:- not c.\n");
}

TEST(Grounding, GroundForMatchesPredicateAndConstants) {
    const ComparisonLiteral comparison = *ComparisonLiteral::from_str("temp(X, b) > 30");
    ASSERT_TRUE(comparison.parameterized);
    const auto grounded = comparison.ground_for("temp(room1, b)");
    ASSERT_TRUE(grounded);
    EXPECT_EQ(grounded->atom, "temp(room1, b)");
    EXPECT_EQ(grounded->name, "temp_room1__b_gt_30");
    EXPECT_FALSE(grounded->parameterized);
    EXPECT_FALSE(comparison.ground_for("temp(room1, c)"));  // constant differs
    EXPECT_FALSE(comparison.ground_for("temp(room1)"));     // arity differs
    EXPECT_FALSE(comparison.ground_for("heat(room1, b)"));  // predicate differs
    EXPECT_TRUE(comparison.ground_for("temp"));             // no argument list: only the predicate counts
    EXPECT_FALSE(ComparisonLiteral::from_str("temp(a) > 30")->ground_for("temp(a)"));  // not parameterized

    EXPECT_EQ(sorted_thresholds(std::vector<double>{10, 5, 5.0000000000001, -1, 10}),
              (std::vector<double>{-1, 5, 10}));
    EXPECT_EQ(cause_atom_name("alarm(zone1)", 2), "alarm_zone1_cause_2");
    EXPECT_EQ(cause_atom_base_name("hot(X)", 0), "hot_cause_0");
    EXPECT_EQ(interval_atom_name("temp(room1)", 0), "u_temp_room1_0");
}

TEST(Dnf, RemoveDropsBothPolaritiesOfTheAtomOnly) {
    std::vector<std::vector<std::string>> models{{"a", "t", "-b", "tt"}, {"-t", "b", "--t"}};
    Dnf::remove(models, "t");
    EXPECT_EQ(models, (std::vector<std::vector<std::string>>{{"a", "-b", "tt"}, {"b", "--t"}}));

    // The interned form: texts kept once, the same minterms afterwards.
    InternedDnf interned{{"a", "t", "-b", "tt", "-t", "b", "--t"}, {{0, 1, 2, 3}, {4, 5, 6}, {1, 0, 4}}};
    interned.remove("t");
    EXPECT_EQ(interned.texts(), (std::vector<std::vector<std::string>>{{"a", "-b", "tt"}, {"b", "--t"}, {"a"}}));
}

}  // namespace
}  // namespace nelvar
