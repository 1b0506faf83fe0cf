// Shared pieces of the tests of the model language and of compiled models:
// the worked weather model, its answer-set program, and a model's leaf names.
#pragma once

#include <string>
#include <vector>

#include "model/nelvar.h"

namespace nelvar::test_support {

// The worked weather model: a probability, a number compared with 5, two
// categories, two causes of `wet` and one target.
inline constexpr const char* kWeatherModel = R"(
rain <- source("/weather/rain", Probability).
temperature <- source("/weather/temperature", Number).
{sunny, cloudy} <- source("/weather/sky", Categorical).
wet <- P(0.9) if rain.
wet <- P(0.2) if cloudy.
cold if temperature < 5.
stay_inside if wet, cold.
stay_inside -> target("/advice/stay_inside").
)";

// The program the translator writes for its target.
inline const std::string kWeatherProgram =
    "{rain}.\n"
    "1 { u_temperature_0 ; u_temperature_1 } 1.\n"
    "temperature_lt_5 :- u_temperature_0.\n"
    "1 { sunny ; cloudy } 1.\n"
    "{wet_cause_0}.\n"
    "wet :- wet_cause_0, rain.\n"
    "{wet_cause_1}.\n"
    "wet :- wet_cause_1, cloudy.\n"
    "cold :- temperature_lt_5.\n"
    "stay_inside :- wet, cold.\n"
    ":- not stay_inside.\n";

// The names of the model's circuit leaves, in index order.
template <class S>
std::vector<std::string> names_of(Nelvar<S>& nelvar) {
    auto rc = nelvar.manager.circuit->lock();
    std::vector<std::string> out;
    for (const auto& leaf : rc->leafs) out.push_back(leaf.name);
    return out;
}

}  // namespace nelvar::test_support
