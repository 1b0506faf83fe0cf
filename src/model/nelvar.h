// Nelvar compiled models: a parsed model wired to channels and compiled into
// one shared reactive circuit, in one of the six semirings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channels/ipc_writer.h"
#include "channels/manager.h"
#include "circuit/semiring.h"
#include "language/model.h"

namespace nelvar {

inline constexpr const char* kDuplicateTargetMessage = "Target channel '{}' is declared twice";
inline constexpr const char* kSourceNotFoundMessage = "Source '{}' not found";
inline constexpr const char* kNoSuchLeafMessage = "receiver_idx {} names no leaf: the circuit has {} leaves";
inline constexpr const char* kCategoricalSourceTypeMessage =
    "a source statement cannot have the Categorical data type";
inline constexpr const char* kSetupVerboseMessage = "Nelvar setup with {} source signals\n";
inline constexpr const char* kProgramVerboseMessage = "Generated ASP program for target {}:\n{}\n";
inline constexpr const char* kFormulaVerboseMessage = "Compiled Nelvar for target atom {} into formula over {} models\n";
inline constexpr const char* kFactoredProgramVerboseMessage = "Generated ASP program for all targets:\n{}\n";
inline constexpr const char* kFactoredTargetVerboseMessage =
    "Factored target atom {}: {} choice groups in its cone, {} nodes and {} rows added in {} s{}\n";
inline constexpr const char* kEnumeratedVerboseNote = " (stable models enumerated: negation through a loop)";

// Invariants:
// - Every leaf of a source, category, interval and cause is registered under
//   its exact name before any target formula is resolved against leaf names.
// - Members are declared in reverse drop order: the manager goes first
//   (timed writers joined, circuit handle, reader records, sending ends),
//   then the model with its `threshold_registry`, then `parameter_groups`.
template <class S>
class Nelvar {
public:
    // Group key "{predicate}#{k}" -> positive cause leaves sharing one P(...).
    std::map<std::string, std::vector<std::string>> parameter_groups;
    // Readers wired but not started yet: a two-leaf reader (`dual`) or a
    // categorical one over `leaves`.
    struct WaitingReader {
        std::vector<std::uint32_t> leaves;
        std::string channel;
        bool dual = false;
    };
    std::vector<WaitingReader> waiting_readers;
    // Leaves named but not created yet, in index order from `first_planned_leaf`
    // on: they are created together once their number is known, so each is
    // encoded once, at its final width.
    std::vector<PlannedLeaf> planned_leaves;
    std::uint32_t first_planned_leaf = 0;
    Model model;
    std::size_t value_size;
    Manager<S> manager;

    Nelvar(Model model, std::size_t value_size, SharedCircuit<S> circuit)
        : model(std::move(model)), value_size(value_size), manager(std::move(circuit)) {}
    Nelvar(Nelvar&&) noexcept = default;
    Nelvar& operator=(Nelvar&&) noexcept = default;

    // Parses, checks, wires and compiles `text`.  Mistakes in the text throw
    // ModelError before anything is wired: every error the checks find, or
    // under `strict` every problem; a program the solver still refuses throws
    // ModelError naming the statement behind the refused line.  Otherwise the
    // warnings (skipped statements, atoms without effect) are appended to
    // `warnings` when given.  Duplicate target channels and the stable-model
    // limit throw Error; value-size violations throw InternalError.  Verbose
    // progress goes to the thread's message sink (language/verbose.h).
    // `factored` compiles each target from the ground program into shared
    // decision nodes over the choice groups its truth depends on, instead of
    // one product per stable model (see README, "Factored compilation").
    static Nelvar compile(const std::string& text, std::size_t value_size, bool verbose,
                          std::optional<std::uint64_t> max_models, double update_threshold, bool strict = false,
                          std::vector<Diagnostic>* warnings = nullptr, bool factored = false);

    // Names the leaves and readers of every source and the cause leaves of
    // ground probabilistic clauses; fills `threshold_registry` and
    // `parameter_groups`.  With `start` the leaves are created and the readers
    // started at once; otherwise the leaves wait in `planned_leaves` until
    // `create_planned_leaves()` and the readers in `waiting_readers` until
    // `start_readers()`.
    void setup_signals(bool start = true);
    void start_readers();

    // The index the leaf will have; it is created by `create_planned_leaves`.
    std::uint32_t plan_leaf(std::string name, Vector value);
    // Creates the planned leaves under one circuit lock (see
    // Manager::create_leaves); with `width_follows_leaves` the circuit's width
    // becomes 1 + the number of leaves.
    void create_planned_leaves(bool width_follows_leaves);

    // Starts a single-leaf reader for `receiver_idx` on a fresh queue under
    // `channel`.  A `receiver_idx` that names no leaf throws Error before
    // anything changes: its reader could only fail on the first message.
    void read(std::uint32_t receiver_idx, const std::string& channel, bool invert);

    // The writer that fits the data type of the source whose atom is
    // `source_name`; Error "Source '{}' not found" when there is none.
    TypedWriter make_writer_for(const std::string& source_name);
};

// A compiled model tagged with its semiring, in the fixed semiring order.
using NelvarVariant = std::variant<Nelvar<LogProb>, Nelvar<MaxProduct>, Nelvar<Fuzzy>, Nelvar<Boolean>,
                                   Nelvar<ProbGradient>, Nelvar<CriticalExplanation>>;

}  // namespace nelvar
