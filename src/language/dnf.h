// A target's formula in disjunctive normal form: one minterm per stable model,
// each the model's literal texts ("a" true, "-a" false).
#pragma once

#include <cstdint>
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

// The same minterms with every distinct literal text kept once: a minterm
// lists indices into `literals`.  Compilation works on this form, since a
// large enumeration repeats the same few hundred texts in every model.
struct InternedDnf {
    std::vector<std::string> literals;
    std::vector<std::vector<std::uint32_t>> minterms;

    // As Dnf::remove: drops `atom` and "-" + `atom` from every minterm.
    void remove(const std::string& atom);
    // The minterms as texts, the form Dnf holds.
    std::vector<std::vector<std::string>> texts() const;
};

}  // namespace nelvar
