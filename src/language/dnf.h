// A target's formula in disjunctive normal form: one minterm per stable model,
// each the model's literal texts ("a" true, "-a" false).
#pragma once

#include <string>
#include <vector>

namespace nelvar {

struct Dnf {
    std::vector<std::vector<std::string>> minterms;

    // Static: works on the solver's model lists before they become a `Dnf`.
    // Removes from every model each literal that is `atom` or "-" + `atom`;
    // the other literals keep their order.
    static void remove(std::vector<std::vector<std::string>>& models, const std::string& atom);
};

}  // namespace nelvar
