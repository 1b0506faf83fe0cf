// Nelvar compilation: signal wiring, per-target stable-model enumeration and
// the target formulas added to the shared reactive circuit.
#include "model/nelvar.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "base/number_text.h"
#include "circuit/category.h"
#include "language/asp.h"
#include "language/dnf.h"
#include "language/factored.h"
#include "language/matching.h"
#include "language/verbose.h"

namespace nelvar {

namespace {

// Fills the "{}" placeholders of a message text in order.
template <class... Args>
std::string format_message(const char* pattern, const Args&... args) {
    std::string out = pattern;
    std::size_t at = 0;
    auto fill = [&](const std::string& value) {
        at = out.find("{}", at);
        out.replace(at, 2, value);
        at += value.size();
    };
    (fill(args), ...);
    return out;
}

// Verbose progress goes to the calling thread's message sink (standard
// output, flushed per message, unless the caller installed another).
void print_progress(const std::string& text) { print_verbose(text); }

// Seconds with three decimals.
std::string format_seconds(double seconds) { return fixed_text(seconds, 3); }

// The literal's atom: every leading '-' removed.
std::string_view strip_minus(std::string_view literal) {
    while (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
    return literal;
}

// The leaf pair of a cause with probability `p`: the atom and its
// complement, with the values a Category of the semiring gives them.
template <class S>
void plan_cause_leaves(Nelvar<S>& nelvar, const std::string& name, double p) {
    const Category<S> category = Category<S>::create(name, Vector(nelvar.value_size, p));
    for (const Leaf<S>& leaf : category.leafs) nelvar.plan_leaf(leaf.name, leaf.get_value());
}

struct CauseEntry {
    double probability;
    std::string group;
};

// A leaf pair for every grounded cause among the literals that
// `for_each_literal(visit)` hands to `visit`, in that order, each cause once.
template <class S, class ForEachLiteral>
void create_grounded_cause_leaves(Nelvar<S>& nelvar, const std::unordered_map<std::string, CauseEntry>& causes,
                                  ForEachLiteral for_each_literal) {
    // A literal names a cause when it is the base name or the base name
    // followed by its arguments; base names have no '(' so the part before
    // the first '(' is the only candidate.
    if (causes.empty()) return;
    std::unordered_set<std::string> seen;
    for_each_literal([&](std::string_view literal) {
        const std::string_view atom = strip_minus(literal);
        auto cause = causes.find(std::string(atom.substr(0, atom.find('('))));
        if (cause == causes.end()) return;
        auto [it, fresh] = seen.emplace(atom);
        if (!fresh) return;
        plan_cause_leaves(nelvar, *it, cause->second.probability);
        nelvar.parameter_groups[cause->second.group].push_back(*it);
    });
}

}  // namespace

template <class S>
std::uint32_t Nelvar<S>::plan_leaf(std::string name, Vector value) {
    if (planned_leaves.empty())
        first_planned_leaf = static_cast<std::uint32_t>(
            manager.circuit->with_lock([](ReactiveCircuit<S>& rc) { return rc.leafs.size(); }));
    if (planned_leaves.size() >= kMaxLeafCount - first_planned_leaf) fail(kLeafSpaceMessage);
    planned_leaves.push_back({std::move(name), std::move(value)});
    return first_planned_leaf + static_cast<std::uint32_t>(planned_leaves.size() - 1);
}

template <class S>
void Nelvar<S>::create_planned_leaves(bool width_follows_leaves) {
    if (planned_leaves.empty() && !width_follows_leaves) return;
    manager.create_leaves(planned_leaves, width_follows_leaves);
    planned_leaves.clear();
}

template <class S>
void Nelvar<S>::setup_signals(bool start) {
    // Readers wait until their leaves exist.
    auto read = [&](std::vector<std::uint32_t> leaves, const std::string& channel, bool dual) {
        waiting_readers.push_back({std::move(leaves), channel, dual});
    };
    // 1. Comparisons, ground ones by their whole atom text, parameterized ones
    //    by predicate (grounded per source below).
    std::map<std::string, std::vector<const ComparisonLiteral*>> ground_comparisons;
    std::map<std::string, std::vector<const ComparisonLiteral*>> parameterized_comparisons;
    for (const Clause& clause : model.clauses)
        for (const ComparisonLiteral& comparison : clause.comparisons) {
            if (comparison.parameterized)
                parameterized_comparisons[predicate_of(comparison.atom)].push_back(&comparison);
            else
                ground_comparisons[comparison.atom].push_back(&comparison);
        }

    // 2. Sources.
    for (const Source& source : model.sources) {
        switch (source.dtype) {
            case DataType::Probability:
            case DataType::Boolean: {
                const std::uint32_t positive = plan_leaf(source.atom, Vector(value_size, 0.0));
                const std::uint32_t negated = plan_leaf("-" + source.atom, Vector(value_size, 1.0));
                read({positive, negated}, source.channel, true);
                break;
            }
            case DataType::Number:
            case DataType::Density: {
                std::vector<ThresholdEntry> entries;
                std::unordered_set<std::string> seen;
                auto keep = [&](const ComparisonLiteral& comparison) {
                    if (seen.insert(comparison.name).second)
                        entries.push_back({comparison.threshold, comparison.op == '>', comparison.name});
                };
                if (auto ground = ground_comparisons.find(source.atom); ground != ground_comparisons.end())
                    for (const ComparisonLiteral* comparison : ground->second) keep(*comparison);
                if (auto param = parameterized_comparisons.find(predicate_of(source.atom));
                    param != parameterized_comparisons.end())
                    for (const ComparisonLiteral* comparison : param->second)
                        if (auto grounded = comparison->ground_for(source.atom)) keep(*grounded);
                if (!entries.empty()) {
                    const std::size_t k = sorted_thresholds(entries).size();
                    std::vector<std::uint32_t> intervals;
                    intervals.reserve(k + 1);
                    for (std::size_t i = 0; i <= k; ++i)
                        intervals.push_back(
                            plan_leaf(interval_atom_name(source.atom, i), Vector(value_size, i == 0 ? 1.0 : 0.0)));
                    read(std::move(intervals), source.channel, false);
                }
                // Stored even when empty: the writer of an uncompared source
                // then knows it has no thresholds.
                model.threshold_registry[source.atom] = std::move(entries);
                break;
            }
            case DataType::Categorical:
                fail(kCategoricalSourceTypeMessage);
        }
    }

    // 3. Categorical sources: one leaf per category, in written order.
    for (const CategoricalSource& categorical : model.categorical_sources) {
        std::vector<std::uint32_t> leaves;
        leaves.reserve(categorical.categories.size());
        for (const std::string& category : categorical.categories)
            leaves.push_back(plan_leaf(category, Vector(value_size, 0.0)));
        read(std::move(leaves), categorical.channel, false);
    }

    // 4. Probabilistic clauses with ground heads: a cause leaf and its
    //    complement each.  Variable heads get theirs per grounding, during
    //    compilation, once the solver has named the groundings.
    std::map<std::string, std::size_t> counters;
    for (const Clause& clause : model.clauses) {
        if (!clause.probability || has_variable_arg(clause.head)) continue;
        std::size_t& k = counters[clause.head];
        const std::string name = cause_atom_name(clause.head, k);
        plan_cause_leaves(*this, name, *clause.probability);
        parameter_groups[parameter_group_key(clause.head, k)].push_back(name);
        ++k;
    }

    if (start) {
        create_planned_leaves(false);
        start_readers();
    }
}

template <class S>
void Nelvar<S>::start_readers() {
    std::vector<WaitingReader> waiting = std::move(waiting_readers);
    waiting_readers.clear();
    for (WaitingReader& reader : waiting) {
        if (reader.dual)
            manager.read_dual(reader.leaves[0], reader.leaves[1], reader.channel);
        else
            manager.read_categorical(std::move(reader.leaves), reader.channel);
    }
}

template <class S>
void Nelvar<S>::read(std::uint32_t receiver_idx, const std::string& channel, bool invert) {
    // Leaves are never removed, so the index stays valid once checked.
    const std::size_t leaves = manager.circuit->with_lock([](ReactiveCircuit<S>& rc) { return rc.leafs.size(); });
    if (receiver_idx >= leaves)
        throw Error(format_message(kNoSuchLeafMessage, std::to_string(receiver_idx), std::to_string(leaves)));
    manager.read(receiver_idx, channel, invert);
}

template <class S>
TypedWriter Nelvar<S>::make_writer_for(const std::string& source_name) {
    const Source* source = nullptr;
    for (const Source& candidate : model.sources)
        if (candidate.atom == source_name) {
            source = &candidate;
            break;
        }
    if (!source) throw Error(format_message(kSourceNotFoundMessage, source_name));

    MessageSender sender = manager.get_or_create_sender(source->channel);
    auto thresholds = [&] {
        auto found = model.threshold_registry.find(source->atom);
        return found == model.threshold_registry.end() ? std::vector<double>{} : sorted_thresholds(found->second);
    };
    switch (source->dtype) {
        case DataType::Probability:
            return TypedWriter{TypedWriter::Kind::Probability, IpcWriter(std::move(sender))};
        case DataType::Boolean:
            return TypedWriter{TypedWriter::Kind::Boolean, IpcWriter(std::move(sender))};
        case DataType::Number:
            return TypedWriter{TypedWriter::Kind::Number, IpcNumberIntervalWriter(std::move(sender), thresholds())};
        case DataType::Density:
            return TypedWriter{TypedWriter::Kind::Density, IpcDensityIntervalWriter(std::move(sender), thresholds())};
        case DataType::Categorical:
            break;
    }
    fail(kCategoricalSourceTypeMessage);
}

namespace {

// The solver refused the program of one target: the statements behind the
// lines it names (or, when it names none, the target) are the problem.
ModelError refused_program(const Model& model, std::size_t target, const std::vector<std::size_t>& line_statements,
                           const asp::SolverError& error) {
    std::set<std::size_t> named;
    for (std::size_t line : error.lines())
        if (line >= 1 && line <= line_statements.size()) named.insert(line_statements[line - 1]);
    if (named.empty() && target < model.target_statements.size()) named.insert(model.target_statements[target]);
    const std::string solver(trim(error.log().empty() ? std::string_view(error.what()) : std::string_view(error.log())));
    // The usual cause, said in the model's own terms before the solver's text.
    const std::string hint = solver.find("unsafe variables") != std::string::npos
                                 ? "a variable of this clause is bound by no body atom: give it one without `not` "
                                   "that is neither a source nor a comparison, such as `room(X)` for `X`; "
                                 : "";
    std::vector<Diagnostic> problems;
    for (std::size_t index : named) {
        if (index >= model.statements.size()) continue;
        const Statement& statement = model.statements[index];
        problems.push_back({Severity::Error, statement.where, statement.text,
                            "the solver cannot read what this statement becomes; " + hint + "solver: " + solver});
    }
    if (problems.empty()) throw error;  // a program of ours with no statement behind it: our fault
    return ModelError(std::move(problems));
}

}  // namespace

template <class S>
Nelvar<S> Nelvar<S>::compile(const std::string& text, std::size_t value_size, bool verbose,
                             std::optional<std::uint64_t> max_models, double update_threshold, bool strict,
                             std::vector<Diagnostic>* warnings, bool factored) {
    // 1. The semiring's value-size rule comes before anything else.
    if (std::optional<std::string> message = S::check_value_size(value_size)) fail(*message);

    // 2. Parse and check: mistakes are reported before any thread starts.
    Model model = Model::from_str(text);
    model.check();
    if constexpr (S::kind == SemiringKind::ProbGradient) model.check_parameter_groups();
    raise_if_refused(model.diagnostics, strict);
    if (warnings != nullptr) warnings->insert(warnings->end(), model.diagnostics.begin(), model.diagnostics.end());

    // 3. The circuit.  Its reader threads start only once it is complete;
    //    every access below still goes through its lock, for one short action
    //    at a time, never across solving.
    auto circuit = std::make_shared<Guarded<ReactiveCircuit<S>>>(value_size);
    circuit->with_lock([&](ReactiveCircuit<S>& rc) {
        rc.value_size = value_size;
        rc.update_threshold = update_threshold;
    });
    Nelvar nelvar(std::move(model), value_size, circuit);
    const Model& parsed = nelvar.model;

    // 4.-5. Wiring.  The readers wait until the circuit is complete, so
    //    nothing shares it while it is built.
    //    The leaves are only named here: they are created in step 10, once
    //    their number (and with it a gradient semiring's width) is known.
    nelvar.setup_signals(false);
    if (verbose) print_progress(format_message(kSetupVerboseMessage, std::to_string(nelvar.planned_leaves.size())));

    // 6. Target channels are the result tokens: they must be distinct.
    std::set<std::string> channels;
    for (const Target& target : parsed.targets)
        if (!channels.insert(target.channel).second)
            throw Error(format_message(kDuplicateTargetMessage, target.channel));

    // 7. One formula per target: factored from the ground program, or one
    //    product per stable model.
    std::vector<InternedDnf> formulas;
    std::optional<asp::GroundProgram> ground;
    if (factored) {
        std::vector<std::size_t> line_statements;
        const std::string program = parsed.rules_asp(&line_statements);
        if (verbose) print_progress(format_message(kFactoredProgramVerboseMessage, program));
        try {
            ground = asp::ground(program);
        } catch (const asp::SolverError& error) {
            throw refused_program(parsed, parsed.targets.size(), line_statements, error);
        }
    }
    formulas.reserve(parsed.targets.size());
    std::vector<std::size_t> unsatisfiable;
    std::unordered_set<std::string_view> leaf_names;
    if (!factored)
        for (const auto& leaf : nelvar.planned_leaves) leaf_names.insert(leaf.name);
    for (std::size_t i = 0; i < parsed.targets.size() && !factored; ++i) {
        const Target& target = parsed.targets[i];
        std::vector<std::size_t> line_statements;
        const std::string program = parsed.to_asp(i, &line_statements);
        if (verbose) print_progress(format_message(kProgramVerboseMessage, target.atom, program));
        InternedDnf formula;
        try {
            formula = asp::solve_interned(program, max_models);
        } catch (const asp::SolverError& error) {
            throw refused_program(parsed, i, line_statements, error);
        }
        // The target's own literal holds in every model of its program.  A
        // derived atom names no leaf and is dropped; an atom that names a
        // leaf (a target that is a source or category atom) keeps it, so the
        // target reads that leaf's value instead of 1.
        if (!leaf_names.contains(target.atom)) formula.remove(target.atom);
        if (verbose)
            print_progress(
                format_message(kFormulaVerboseMessage, target.atom, std::to_string(formula.minterms.size())));
        if (formula.minterms.empty()) unsatisfiable.push_back(i);
        formulas.push_back(std::move(formula));
    }
    // A target that no world makes true (no stable model; a factored formula
    // that is false) is always false; the checks have named the plain cases
    // (no clause for it) already.
    auto report_never_true = [&](const std::vector<std::size_t>& never) {
        std::vector<Diagnostic> never_true;
        for (std::size_t i : never) {
            const Statement& statement = parsed.statements.at(parsed.target_statements.at(i));
            const bool named =
                std::any_of(parsed.diagnostics.begin(), parsed.diagnostics.end(), [&](const Diagnostic& d) {
                    return d.where.line == statement.where.line && d.where.column == statement.where.column;
                });
            if (!named)
                never_true.push_back({Severity::Warning, statement.where, statement.text,
                                      "no combination of source values makes `" + parsed.targets[i].atom +
                                          "` true, so the target is never true; look at the clauses for `" +
                                          predicate_of(parsed.targets[i].atom) +
                                          "` and what their bodies read (an atom that is never true, or "
                                          "literals that contradict each other)"});
        }
        raise_if_refused(never_true, strict);
        if (warnings != nullptr) warnings->insert(warnings->end(), never_true.begin(), never_true.end());
    };
    if (!factored) report_never_true(unsatisfiable);

    // 8. Causes of probabilistic clauses with variable heads, by base name;
    //    a later clause with the same base name wins.
    std::unordered_map<std::string, CauseEntry> causes;
    std::map<std::string, std::size_t> counters;
    for (const Clause& clause : parsed.clauses) {
        if (!clause.probability) continue;
        const std::size_t k = counters[clause.head]++;
        if (has_variable_arg(clause.head))
            causes.insert_or_assign(cause_atom_base_name(clause.head, k),
                                    CauseEntry{*clause.probability, parameter_group_key(clause.head, k)});
    }

    // 9. A leaf pair for every grounded cause the solver produced.  Each
    //    distinct literal of a formula is looked at once, where it first
    //    appears.
    //    Factored: the literals of the first stable model of the first
    //    target that has one, which the flat compilation meets first too
    //    (every model lists every atom), so the leaves come in its order.
    if (factored && !causes.empty())
        for (std::size_t i = 0; i < parsed.targets.size() && formulas.empty(); ++i) {
            InternedDnf first = asp::solve_interned(parsed.to_asp(i), std::nullopt, true);
            if (!first.minterms.empty()) formulas.push_back(std::move(first));
        }
    create_grounded_cause_leaves(nelvar, causes, [&](auto&& visit) {
        for (const InternedDnf& formula : formulas) {
            std::vector<char> visited(formula.literals.size(), 0);
            for (const std::vector<std::uint32_t>& minterm : formula.minterms)
                for (std::uint32_t id : minterm) {
                    if (visited[id]) continue;
                    visited[id] = 1;
                    visit(formula.literals[id]);
                }
        }
    });

    // 10. Every leaf at once, each encoded once.  A semiring with one
    //     derivative per leaf (ProbGradient) gets its final width here,
    //     1 + number of leaves, each leaf the derivative 1 of itself.
    nelvar.create_planned_leaves(S::kWidthFollowsLeaves);
    const std::unordered_map<std::string, std::uint32_t> leaf_index = circuit->with_lock([](ReactiveCircuit<S>& rc) {
        std::unordered_map<std::string, std::uint32_t> index;
        index.reserve(rc.leafs.size());
        for (std::size_t l = 0; l < rc.leafs.size(); ++l)
            index.insert_or_assign(rc.leafs[l].name, static_cast<std::uint32_t>(l));
        return index;
    });

    // 11. Factored: the plan's nodes, each once, children first, then one
    //     root per target.
    if (factored) {
        auto report = [&](std::size_t i, const factored::TargetReport& r) {
            if (!verbose) return;
            print_progress(format_message(kFactoredTargetVerboseMessage, parsed.targets[i].atom,
                                          std::to_string(r.groups), std::to_string(r.nodes), std::to_string(r.rows),
                                          format_seconds(r.seconds),
                                          r.enumerated ? std::string(kEnumeratedVerboseNote) : std::string()));
        };
        const factored::Plan plan = factored::compile(parsed, *ground, leaf_index, max_models, report);
        for (std::size_t i = 0; i < parsed.targets.size(); ++i)
            if (plan.nodes[plan.roots[i]].rows.empty()) unsatisfiable.push_back(i);
        report_never_true(unsatisfiable);
        circuit->with_lock([&](ReactiveCircuit<S>& rc) {
            std::vector<std::uint32_t> node_of(plan.nodes.size());
            std::vector<NodeRow> rows;
            for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
                if ((n & 0xFFF) == 0) check_cancelled();
                rows.clear();
                for (const factored::PlanRow& row : plan.nodes[n].rows) {
                    NodeRow& added = rows.emplace_back();
                    added.leaves = row.leaves;
                    for (std::uint32_t child : row.children) added.children.push_back(node_of[child]);
                }
                node_of[n] = rc.add_node(rows);
            }
            for (std::size_t i = 0; i < parsed.targets.size(); ++i)
                rc.set_target(parsed.targets[i].channel, node_of[plan.roots[i]]);
            rc.update_dependencies();
        });
        nelvar.start_readers();
        return nelvar;
    }

    // 11. Sums of products: a literal joins its product when it names a leaf;
    //     derived atoms name none and drop out.
    for (std::size_t i = 0; i < parsed.targets.size(); ++i) {
        check_cancelled();
        const InternedDnf& formula = formulas[i];
        constexpr std::int64_t kNoLeaf = -1;
        std::vector<std::int64_t> leaf_of(formula.literals.size(), kNoLeaf);
        for (std::size_t id = 0; id < formula.literals.size(); ++id)
            if (auto leaf = leaf_index.find(formula.literals[id]); leaf != leaf_index.end()) leaf_of[id] = leaf->second;
        SumProduct sum;
        sum.reserve(formula.minterms.size());
        for (const std::vector<std::uint32_t>& minterm : formula.minterms) {
            std::vector<std::uint32_t>& product = sum.emplace_back();
            for (std::uint32_t id : minterm)
                if (leaf_of[id] != kNoLeaf) product.push_back(static_cast<std::uint32_t>(leaf_of[id]));
        }
        const std::string& token = parsed.targets[i].channel;
        circuit->with_lock([&](ReactiveCircuit<S>& rc) { rc.add_sum_product(sum, token); });
    }

    // 12. The formulas are dropped here; the circuit carries them on.  The
    //     reader threads start last.
    nelvar.start_readers();
    return nelvar;
}

#define NELVAR_INSTANTIATE_MODEL(S) template class Nelvar<S>;
NELVAR_FOR_EACH_SEMIRING(NELVAR_INSTANTIATE_MODEL)
#undef NELVAR_INSTANTIATE_MODEL

}  // namespace nelvar
