// Nelvar gradients: per-leaf gradients of ProbGradient results, and one step
// of gradient descent on leaf probabilities.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "circuit/reactive.h"

namespace nelvar {

// Leaf name -> gradient.
using LeafGradients = std::map<std::string, double>;

struct TargetGradients {
    double probability = 0.0;
    LeafGradients gradients;
};

// Target token -> probability and gradients per leaf name.
using UnpackedGradients = std::map<std::string, TargetGradients>;

// Keeps the targets whose vectors have exactly 1 + number of leaves entries.
UnpackedGradients unpack_gradients(const ResultMap& results, const std::vector<Leaf<ProbGradient>>& leafs);

// One gradient-descent step on the leaves selected by `atoms` (all when
// absent) that have a gradient; all new values are computed before any is
// applied through the leaf update.  The caller holds the circuit's lock.
void fit(ReactiveCircuit<ProbGradient>& circuit, const LeafGradients& gradients, double lr, double loss,
         const std::optional<std::vector<std::string>>& atoms, double timestamp);

}  // namespace nelvar
