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

// The checks shared by every gradient step.  Throws ValueError naming
// `method` and the argument unless lr, loss, the timestamp and every
// gradient are finite.
void check_step_arguments(const char* method, const LeafGradients& gradients, double lr, double loss,
                          double timestamp);

// The probability after one step of `rate` (lr * loss) along `gradient` from
// `p`, clamped to [0, 1].  A step that is not finite (an overflowing product,
// a leaf that already holds a non-finite value) throws ValueError naming
// `method` and `name`; callers compute every new value before applying any,
// so a refused step changes nothing.  A zero gradient is no step at all.
double stepped_probability(const char* method, const std::string& name, double p, double lr, double loss,
                           double gradient);

// One gradient-descent step on the leaves selected by `atoms` (all when
// absent) that have a gradient; all new values are computed before any is
// applied through the leaf update, and a non-finite argument or step
// (ValueError) changes nothing.  The caller holds the circuit's lock.
void fit(ReactiveCircuit<ProbGradient>& circuit, const LeafGradients& gradients, double lr, double loss,
         const std::optional<std::vector<std::string>>& atoms, double timestamp);

}  // namespace nelvar
