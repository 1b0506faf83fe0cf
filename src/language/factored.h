// Factored compilation: target formulas built from the ground program as
// products, sums and decisions over choice groups and decision diagrams,
// turned into shared circuit nodes instead of one product per stable model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "language/asp.h"
#include "language/model.h"

namespace nelvar::factored {

// One circuit node to add: the sum of its rows, each the product of its
// leaves and of the values of earlier nodes of the plan.
struct PlanRow {
    std::vector<std::uint32_t> leaves;
    std::vector<std::uint32_t> children;  // indices into Plan::nodes, each below this node's index
};

struct PlanNode {
    std::vector<PlanRow> rows;
};

// What compiling one target added, for verbose output.
struct TargetReport {
    std::size_t groups = 0;  // choice groups in the target's cone
    std::size_t nodes = 0;   // plan nodes first made for this target
    std::size_t rows = 0;    // rows of those nodes
    double seconds = 0.0;
    bool enumerated = false;  // the cone holds a part that is not stratified
};

// Nodes in an order where children come first; `roots[i]` is the node that
// carries the formula of target i (a node of its own, made for that target).
struct Plan {
    std::vector<PlanNode> nodes;
    std::vector<std::uint32_t> roots;
    std::vector<TargetReport> reports;
};

// Leaf name -> leaf index in the circuit.
using LeafIndex = std::unordered_map<std::string, std::uint32_t>;

// Compiles every target of `model` from `program`, the ground form of the
// model's rules without any target constraint.  Choice groups are the
// model's: interval atoms of a numeric source and the categories of a
// categorical source are one group each; every other atom that a choice rule
// makes free (sources, causes, grounded causes) is a group of its own with the
// leaves `a` and `-a`.  A value whose leaf is not in `leaves` multiplies by
// one.  Targets whose cone holds negation through a loop are enumerated with
// the solver; `max_models` bounds those enumerations (Error past it).
// `progress`, when given, is called after each target with its report.
Plan compile(const Model& model, const asp::GroundProgram& program, const LeafIndex& leaves,
             std::optional<std::uint64_t> max_models,
             const std::function<void(std::size_t target, const TargetReport&)>& progress);

}  // namespace nelvar::factored
