// Nelvar clause parameters: source gradient selection and the shared gradient
// step over the groundings of each parameter group.
#include "model/parameters.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "circuit/semiring.h"
#include "language/concepts.h"

namespace nelvar {

std::vector<std::string> source_gradient_names(const Model& model, const std::string& key) {
    for (const Source& source : model.sources) {
        // A source matches on either its atom or its channel, and only the first match in
        // statement order is used, even if a later source also matches.
        if (source.atom != key && source.channel != key) continue;
        switch (source.dtype) {
            case DataType::Number:
            case DataType::Density: {
                std::vector<std::string> names;
                const auto entries = model.threshold_registry.find(source.atom);
                // A Number or Density source with no thresholds registered yields no names at all,
                // not even one interval.
                if (entries == model.threshold_registry.end()) return names;
                // m sorted thresholds cut the line into m + 1 intervals: two thresholds give
                // interval names 0, 1 and 2.
                const std::size_t m = sorted_thresholds(entries->second).size();
                names.reserve(m + 1);
                for (std::size_t i = 0; i <= m; ++i) names.push_back(interval_atom_name(source.atom, i));
                return names;
            }
            default:
                return {source.atom};
        }
    }
    for (const CategoricalSource& categorical : model.categorical_sources)
        if (categorical.channel == key) return categorical.categories;
    // With no match, source_gradients selects nothing and returns an empty map.
    return {};
}

LeafGradients source_gradients(const Model& model, const LeafGradients& gradients, const std::string& key) {
    LeafGradients selected;
    for (const std::string& name : source_gradient_names(model, key))
        if (auto g = gradients.find(name); g != gradients.end()) selected.insert(*g);
    return selected;
}

void fit_parameters(const ParameterGroups& groups, ReactiveCircuit<ProbGradient>& circuit,
                    const LeafGradients& gradients, double lr, double loss,
                    const std::optional<std::vector<std::string>>& parameters, double timestamp) {
    // A later leaf with the same name replaces an earlier one, as in the
    // index that resolved the formulas' literals during compilation.
    std::unordered_map<std::string, std::uint32_t> leaf_index;
    leaf_index.reserve(circuit.leafs.size());
    for (std::size_t i = 0; i < circuit.leafs.size(); ++i)
        leaf_index[circuit.leafs[i].name] = static_cast<std::uint32_t>(i);
    // The lambda returns a pointer rather than an index, so a missing name (nullptr) is
    // distinguishable from leaf 0.
    const auto index_of = [&](const std::string& name) -> const std::uint32_t* {
        const auto found = leaf_index.find(name);
        return found == leaf_index.end() ? nullptr : &found->second;
    };

    std::optional<std::unordered_set<std::string>> selected;
    // An absent list selects every group, but an empty list selects none.
    if (parameters) selected.emplace(parameters->begin(), parameters->end());
    const double step = lr * loss;

    // Every group reads the values before the first change: a leaf shared by
    // two groups must not see the other group's step.
    std::vector<std::pair<std::uint32_t, double>> updates;
    for (const auto& [key, names] : groups) {
        if (selected && !selected->contains(key)) continue;
        if (names.empty()) continue;
        double g = 0.0;
        // Groundings with no gradient entry add nothing to the sum.
        for (const std::string& name : names)
            if (auto found = gradients.find(name); found != gradients.end()) g += found->second;
        const std::uint32_t* first = index_of(names.front());
        // The group's current value comes only from its first name's leaf, so if that leaf is
        // missing the whole group is skipped, even when other groundings exist.
        if (first == nullptr) continue;
        const Vector& value = circuit.leafs[*first].value;
        if (value.empty()) fail("fit_parameters: leaf " + std::to_string(*first) + " holds an empty value");
        // Example: value 0.6, g = 2, lr = 0.1 and loss = 0.5 give a step of 0.05, so p = 0.6 - 2 *
        // 0.05 = 0.5.
        const double p = semiring_detail::clamp01(value[0] - g * step);
        for (const std::string& name : names) {
            if (const std::uint32_t* positive = index_of(name)) updates.emplace_back(*positive, p);
            // With p = 0.7, the positive leaf takes 0.7 and its "-" partner takes 0.3.
            if (const std::uint32_t* negative = index_of("-" + name)) updates.emplace_back(*negative, 1.0 - p);
        }
    }

    // Updates apply in sorted group-key order, so a leaf listed in two groups ends with the later
    // key's value.
    for (const auto& [index, probability] : updates)
        circuit.update_leaf(index, Vector(circuit.value_size, probability), timestamp);
}

void fit_parameters(Nelvar<ProbGradient>& nelvar, const LeafGradients& gradients, double lr, double loss,
                    const std::optional<std::vector<std::string>>& parameters, double timestamp) {
    // The circuit is reached only inside with_lock, so the inner overload runs while that lock is
    // held.
    nelvar.manager.circuit->with_lock([&](ReactiveCircuit<ProbGradient>& circuit) {
        fit_parameters(nelvar.parameter_groups, circuit, gradients, lr, loss, parameters, timestamp);
    });
}

}  // namespace nelvar
