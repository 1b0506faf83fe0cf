// Formula of a target in disjunctive normal form: removal of the target's own
// literal from the stable models.
#include "language/dnf.h"

#include <algorithm>
#include <string_view>

namespace nelvar {

namespace {

// Whether `literal` is `atom` or its negation "-" + `atom`.
bool names_atom(std::string_view literal, const std::string& atom) {
    if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
    return literal == atom;
}

}  // namespace

void Dnf::remove(std::vector<std::vector<std::string>>& models, const std::string& atom) {
    for (auto& model : models)
        std::erase_if(model, [&](const std::string& literal) { return names_atom(literal, atom); });
}

void InternedDnf::remove(const std::string& atom) {
    std::vector<char> drop(literals.size(), 0);
    bool any = false;
    for (std::size_t i = 0; i < literals.size(); ++i)
        if (names_atom(literals[i], atom)) drop[i] = 1, any = true;
    if (!any) return;
    for (auto& minterm : minterms) std::erase_if(minterm, [&](std::uint32_t id) { return drop[id] != 0; });
}

std::vector<std::vector<std::string>> InternedDnf::texts() const {
    std::vector<std::vector<std::string>> out;
    out.reserve(minterms.size());
    for (const auto& minterm : minterms) {
        std::vector<std::string>& model = out.emplace_back();
        model.reserve(minterm.size());
        for (std::uint32_t id : minterm) model.push_back(literals[id]);
    }
    return out;
}

}  // namespace nelvar
