// Nelvar clause parameters: the gradients of one source picked out by atom or
// channel, and gradient steps shared by all groundings of a P(...) clause.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "circuit/gradients.h"
#include "circuit/reactive.h"
#include "language/model.h"
#include "model/nelvar.h"

namespace nelvar {

// Group key "{predicate}#{k}" -> the positive cause leaves that share one value.
using ParameterGroups = std::map<std::string, std::vector<std::string>>;

// The leaf names that carry the source `key` names: the first source (in
// statement order) whose atom or channel is `key` (its atom for Probability
// and Boolean sources, its interval atoms for Number and Density sources),
// else the categories of the first categorical source on channel `key`, else
// none.
std::vector<std::string> source_gradient_names(const Model& model, const std::string& key);

// The entries of `gradients` whose names `source_gradient_names` yields.
LeafGradients source_gradients(const Model& model, const LeafGradients& gradients, const std::string& key);

// One gradient-descent step on the groups selected by `parameters` (every
// group when absent): a group's gradients are summed over its groundings,
// its first leaf's probability moves by that sum times lr * loss, clamped to
// [0, 1], and every grounding takes the new value while its "-" partner takes
// the complement.  All new values are computed before the first is applied
// through the leaf update.  The caller holds the circuit's lock.
void fit_parameters(const ParameterGroups& groups, ReactiveCircuit<ProbGradient>& circuit,
                    const LeafGradients& gradients, double lr, double loss,
                    const std::optional<std::vector<std::string>>& parameters, double timestamp);

// The same on a compiled model, whose lock the caller holds: takes the
// circuit's lock for the whole step, so no reader update interleaves.
void fit_parameters(Nelvar<ProbGradient>& nelvar, const LeafGradients& gradients, double lr, double loss,
                    const std::optional<std::vector<std::string>>& parameters, double timestamp);

}  // namespace nelvar
