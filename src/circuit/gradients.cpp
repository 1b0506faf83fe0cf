// Nelvar gradients: unpacks ProbGradient dual vectors into per-leaf-name
// gradients and applies one gradient-descent step to leaf probabilities.
#include "circuit/gradients.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/error.h"
#include "base/number_text.h"
#include "circuit/semiring.h"

namespace nelvar {

// Entry 0 is the result's probability and entry i + 1 its derivative for leaf i, filed under the
// leaf's name. When two leaves share a name, the later index wins.
UnpackedGradients unpack_gradients(const ResultMap& results, const std::vector<Leaf<ProbGradient>>& leafs) {
    UnpackedGradients unpacked;
    for (const auto& [token, vector] : results) {
        // A vector of another length does not track every leaf (leaves were
        // added after the width was fixed), so its entries cannot be named.
        if (vector.size() != leafs.size() + 1) continue;
        TargetGradients& target = unpacked[token];
        target.probability = vector[0];
        for (std::size_t i = 0; i < leafs.size(); ++i) target.gradients[leafs[i].name] = vector[i + 1];
    }
    return unpacked;
}

// Throws ValueError, naming the method and the argument, for any non-finite value, including each
// gradient, before the circuit is touched.
void check_step_arguments(const char* method, const LeafGradients& gradients, double lr, double loss,
                          double timestamp) {
    const auto check = [&](const std::string& what, double value) {
        if (!std::isfinite(value))
            throw ValueError(std::string(method) + ": " + what + " must be a finite number, got " +
                             shortest_text(value));
    };
    check("lr", lr);
    check("loss", loss);
    check("timestamp", timestamp);
    for (const auto& [name, gradient] : gradients) check("the gradient of '" + name + "'", gradient);
}

double stepped_probability(const char* method, const std::string& name, double p, double lr, double loss,
                           double gradient) {
    // A zero gradient skips the product: lr * loss may overflow to infinity, and infinity times
    // zero would be NaN. A non-finite p falls through and fails below.
    if (gradient == 0.0 && std::isfinite(p)) return semiring_detail::clamp01(p);
    const double change = lr * loss * gradient;
    const double next = p - change;
    // For example, lr = 1e200 and loss = 1e200 overflow to infinity, so the result is not finite
    // and this throws.
    if (!std::isfinite(next))
        throw ValueError(std::string(method) + ": the step for '" + name + "' is not finite (value " +
                         shortest_text(p) + ", lr * loss * gradient = " + shortest_text(change) +
                         "); nothing was changed. Use a smaller lr or loss.");
    return semiring_detail::clamp01(next);
}

void fit(ReactiveCircuit<ProbGradient>& circuit, const LeafGradients& gradients, double lr, double loss,
         const std::optional<std::vector<std::string>>& atoms, double timestamp) {
    check_step_arguments("fit", gradients, lr, loss, timestamp);
    // With atoms given, only leaves named in it are stepped, and an empty list selects none.
    // Without atoms, every leaf is eligible.
    std::optional<std::unordered_set<std::string>> selected;
    if (atoms) selected.emplace(atoms->begin(), atoms->end());

    // Every step is computed from the values before the first change.
    std::vector<std::pair<std::uint32_t, double>> steps;
    // Gradients naming no leaf are ignored, and leaves without a gradient keep their values.
    for (std::size_t i = 0; i < circuit.leafs.size(); ++i) {
        const Leaf<ProbGradient>& leaf = circuit.leafs[i];
        if (selected && !selected->contains(leaf.name)) continue;
        const auto g = gradients.find(leaf.name);
        if (g == gradients.end()) continue;
        if (leaf.value.empty()) fail("fit: leaf " + std::to_string(i) + " holds an empty value");
        steps.emplace_back(static_cast<std::uint32_t>(i),
                           stepped_probability("fit", leaf.name, leaf.value[0], lr, loss, g->second));
    }

    // Updates start only after every step was computed, so a throw above leaves the circuit
    // unchanged. Each leaf receives value_size copies of its new probability.
    for (const auto& [index, probability] : steps)
        circuit.update_leaf(index, Vector(circuit.value_size, probability), timestamp);
}

}  // namespace nelvar
