// Tests of stable-model enumeration with clingo: complete models of the
// weather program, no models, the model limit and the fatal solver errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/error.h"
#include "language/asp.h"

#include "model_support.h"

namespace nelvar {
namespace {

using test_support::kWeatherProgram;

const std::set<std::string> WEATHER_ATOMS{"rain",        "u_temperature_0", "u_temperature_1", "temperature_lt_5",
                                          "sunny",       "cloudy",          "wet_cause_0",     "wet_cause_1",
                                          "wet",         "cold",            "stay_inside"};

TEST(AspSolve, WeatherProgramModelsAreCompleteAndSatisfyTheRules) {
    const auto models = asp::solve(kWeatherProgram, std::nullopt);
    // Hand count: the target needs cold, so u_temperature_0 (one way), and wet.
    // Over rain x sky x wet_cause_0 x wet_cause_1 (16 ways), wet holds for
    //   rain, cloudy: wet_cause_0 or wet_cause_1  -> 3
    //   rain, sunny:  wet_cause_0                 -> 2
    //   no rain, cloudy: wet_cause_1              -> 2
    //   no rain, sunny: never                     -> 0
    // so 7 stable models.
    ASSERT_EQ(models.size(), 7u);
    std::set<std::set<std::string>> distinct;
    for (const auto& model : models) {
        // True atoms first, then every other atom negated: each atom exactly once.
        std::set<std::string> truth;
        std::set<std::string> mentioned;
        bool negatives_started = false;
        for (const std::string& literal : model) {
            const bool negative = literal.front() == '-';
            EXPECT_FALSE(negatives_started && !negative) << "positive literal after a negative one";
            negatives_started = negatives_started || negative;
            const std::string atom = negative ? literal.substr(1) : literal;
            EXPECT_TRUE(mentioned.insert(atom).second) << atom << " listed twice";
            if (!negative) truth.insert(atom);
        }
        EXPECT_EQ(mentioned, WEATHER_ATOMS);
        auto holds = [&](const char* atom) { return truth.count(atom) == 1; };
        EXPECT_TRUE(holds("stay_inside") && holds("cold") && holds("wet"));
        EXPECT_TRUE(holds("u_temperature_0") && holds("temperature_lt_5") && !holds("u_temperature_1"));
        EXPECT_NE(holds("sunny"), holds("cloudy"));
        EXPECT_TRUE((holds("wet_cause_0") && holds("rain")) || (holds("wet_cause_1") && holds("cloudy")));
        distinct.insert(truth);
    }
    EXPECT_EQ(distinct.size(), models.size());
}

TEST(AspSolve, StructuredSymbolsAndNegativeAtoms) {
    // The solver writes arguments without blanks; a classically negated atom
    // that is false appears without its own '-'.
    const auto models = asp::solve("p(a, b). {-q}. :- -q.\n", std::nullopt);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0], (std::vector<std::string>{"p(a,b)", "q"}));
}

TEST(AspSolve, UnsatisfiableTargetGivesNoModels) {
    EXPECT_TRUE(asp::solve(kWeatherProgram + ":- rain.\n:- cloudy.\n", std::nullopt).empty());
    EXPECT_TRUE(asp::solve("{a}.\n:- not never.\n", 0).empty());
}

TEST(AspSolve, ModelLimit) {
    EXPECT_EQ(asp::solve(kWeatherProgram, 7).size(), 7u);
    const std::pair<std::uint64_t, std::string> over[] = {
        {6, "Stable model limit exceeded: found more than 6 stable model(s). "
            "Simplify the program or increase max_models."},
        {0, "Stable model limit exceeded: found more than 0 stable model(s). "
            "Simplify the program or increase max_models."},
    };
    for (const auto& [limit, message] : over) {
        try {
            asp::solve(kWeatherProgram, limit);
            FAIL() << "expected the model-limit error for " << limit;
        } catch (const Error& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
    EXPECT_THROW(asp::solve("{a}.\n", 1), Error);
    EXPECT_EQ(asp::solve("{a}.\n", 2).size(), 2u);
}

TEST(AspSolve, SolverFailuresAreFatalWithTheirMessage) {
    const std::pair<std::string, std::string_view> failures[] = {
        {"a :- b,, c.\n", asp::ADD_FAILED},
        {"wet :- rain\n", asp::ADD_FAILED},
        {"p(X) :- not q(X).\n", asp::GROUND_FAILED},
    };
    for (const auto& [program, fixed] : failures) {
        try {
            asp::solve(program, std::nullopt);
            FAIL() << "expected a fatal error for " << program;
        } catch (const InternalError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind(std::string(fixed) + ": ", 0), 0u) << message;
            EXPECT_GT(message.size(), fixed.size() + 2) << "no solver description: " << message;
        }
    }
}

}  // namespace
}  // namespace nelvar
