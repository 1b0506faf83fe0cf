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
    Model model;
    std::size_t value_size;
    Manager<S> manager;

    Nelvar(Model model, std::size_t value_size, SharedCircuit<S> circuit)
        : model(std::move(model)), value_size(value_size), manager(std::move(circuit)) {}
    Nelvar(Nelvar&&) noexcept = default;
    Nelvar& operator=(Nelvar&&) noexcept = default;

    // Parses, wires and compiles `text`.  Model errors (duplicate target
    // channels, the stable-model limit, unreadable numbers) throw Error;
    // value-size violations and solver failures throw InternalError.  Verbose
    // progress goes to the process's standard output, flushed per message.
    // `factored` compiles each target from the ground program into shared
    // decision nodes over the choice groups its truth depends on, instead of
    // one product per stable model (see README, "Factored compilation").
    static Nelvar compile(const std::string& text, std::size_t value_size, bool verbose,
                          std::optional<std::uint64_t> max_models, double update_threshold, bool factored = false);

    // Creates the leaves and reader threads of every source and the cause
    // leaves of ground probabilistic clauses; fills `threshold_registry` and
    // `parameter_groups`.
    void setup_signals();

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
