// Stable-model enumeration over clingo's C API: one control object per call,
// grounded and solved in yield mode, freed on every path.
#include "language/asp.h"

#include <clingo.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include "base/cancel.h"
#include "base/error.h"

namespace nelvar::asp {

namespace {

// The solver's last error: its kind, code and message.
std::string solver_error_description() {
    const clingo_error_t code = clingo_error_code();
    const char* message = clingo_error_message();
    std::string description = clingo_error_string(code);
    description += " (code " + std::to_string(code) + "): ";
    description += message != nullptr ? std::string(message) : std::string(NULL_SOLVER_MESSAGE);
    return description;
}

// What the solver logs during one call: its messages, in order.  The solver
// calls the logger on the calling thread only.
struct SolverLog {
    std::string text;
};

void collect_message(clingo_warning_t, char const* message, void* data) {
    auto* log = static_cast<SolverLog*>(data);
    if (!log->text.empty()) log->text += '\n';
    log->text += message != nullptr ? message : "";
}

// The program lines named in the log, as the solver writes them:
// "<block>:4:33-34: error: ...".
std::vector<std::size_t> lines_in(const std::string& log) {
    std::vector<std::size_t> lines;
    constexpr std::string_view marker = "<block>:";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        std::size_t line = 0;
        std::size_t i = at + marker.size();
        const std::size_t digits_begin = i;
        while (i < log.size() && log[i] >= '0' && log[i] <= '9') line = line * 10 + static_cast<std::size_t>(log[i++] - '0');
        if (i > digits_begin) lines.push_back(line);
    }
    return lines;
}

// Solver failures come from the program or the solver's own state, which this
// call owns alone, so they leave any guarded object intact.
[[noreturn]] void solver_failure(std::string_view what, const SolverLog* log = nullptr) {
    std::string message = std::string(what) + ": " + solver_error_description();
    std::string logged = log != nullptr ? log->text : std::string();
    if (!logged.empty() && message.find(logged) == std::string::npos) message += "\n" + logged;
    std::vector<std::size_t> lines = lines_in(logged);
    throw SolverError(message, std::move(logged), std::move(lines));
}

struct ControlGuard {
    clingo_control_t* control = nullptr;
    ControlGuard() = default;
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;
    ~ControlGuard() {
        if (control != nullptr) clingo_control_free(control);
    }
};

// Declared after the control guard, so a search still open is closed before
// its control object is freed.
struct SolveHandleGuard {
    clingo_solve_handle_t* handle = nullptr;
    SolveHandleGuard() = default;
    SolveHandleGuard(const SolveHandleGuard&) = delete;
    SolveHandleGuard& operator=(const SolveHandleGuard&) = delete;
    ~SolveHandleGuard() {
        if (handle != nullptr) clingo_solve_handle_close(handle);
    }
    void close() {
        clingo_solve_handle_t* open = handle;
        handle = nullptr;
        if (!clingo_solve_handle_close(open)) solver_failure(CLOSE_FAILED);
    }
};

// The programs we write contain no `@function` terms; one that appears anyway
// is a grounding error rather than a silently undefined term.
bool no_external_functions(clingo_location_t const*, char const* name, clingo_symbol_t const*, size_t, void*,
                           clingo_symbol_callback_t, void*) {
    const std::string message = "external function @" + std::string(name) + " is not supported";
    clingo_set_error(clingo_error_runtime, message.c_str());
    return false;
}

// Literal ids of a model for one show type, handed to `take`; `what` names
// the failure.  Symbols are interned by the solver, so each one is turned
// into text once per solve (through `literal_id`) and looked up afterwards: a
// large enumeration repeats the same few hundred atoms in every model.
using SymbolIds = std::unordered_map<clingo_symbol_t, std::uint32_t>;

template <class LiteralId, class Take>
void for_each_literal(const clingo_model_t* model, clingo_show_type_bitset_t show,
                      std::vector<clingo_symbol_t>& symbols, std::vector<char>& text, SymbolIds& ids,
                      std::string_view what, LiteralId literal_id, Take take) {
    size_t count = 0;
    if (!clingo_model_symbols_size(model, show, &count)) solver_failure(what);
    symbols.resize(count);
    if (!clingo_model_symbols(model, show, symbols.data(), count)) solver_failure(what);
    for (clingo_symbol_t symbol : symbols) {
        auto known = ids.find(symbol);
        if (known == ids.end()) {
            size_t size = 0;
            if (!clingo_symbol_to_string_size(symbol, &size)) solver_failure(what);
            if (text.size() < size) text.resize(size);
            if (!clingo_symbol_to_string(symbol, text.data(), size)) solver_failure(what);
            // `size` counts the terminating NUL.
            known = ids.emplace(symbol, literal_id(std::string_view(text.data(), size > 0 ? size - 1 : 0))).first;
        }
        take(known->second);
    }
}


// Grounding has no cancellation hook of its own.  Observer callbacks run as
// the ground rules come out, so every 1,024th call looks for a cancellation
// and, once it is seen, ends the grounding with an error; add_and_ground
// then raises the cancellation instead.
thread_local std::uint32_t observed_calls = 0;

bool cancellation_seen() noexcept {
    if ((++observed_calls & 0x3FF) != 0) return false;
    const CancelToken* token = current_cancel_token();
    if (token == nullptr || !token->cancelled()) return false;
    clingo_set_error(clingo_error_runtime, "the operation was cancelled");
    return true;
}

// Sees each ground rule beside the solver, only to look for a cancellation.
bool watch_rule(bool, clingo_atom_t const*, size_t, clingo_literal_t const*, size_t, void*) {
    return !cancellation_seen();
}

// Creates the control object, adds `program` as the part "base" and grounds
// it; `observer`, when given, sees the ground program instead of the solver.
// Enumerate every model; message limit 0 keeps the solver from printing.
void add_and_ground(ControlGuard& control, SolverLog& log, const std::string& program,
                    const std::pair<const clingo_ground_program_observer_t*, void*>* observer) {
    // The solver's messages go to the log, never to standard error.
    const char* const arguments[] = {"--models=0"};
    if (!clingo_control_new(arguments, 1, collect_message, &log, 0, &control.control) || control.control == nullptr)
        solver_failure(CONTROL_FAILED, &log);
    static const clingo_ground_program_observer_t watch = [] {
        clingo_ground_program_observer_t only_rules{};
        only_rules.rule = watch_rule;
        return only_rules;
    }();
    const bool registered = observer != nullptr
                                ? clingo_control_register_observer(control.control, observer->first, true, observer->second)
                                : clingo_control_register_observer(control.control, &watch, false, nullptr);
    if (!registered) solver_failure(OBSERVER_FAILED, &log);
    if (!clingo_control_add(control.control, "base", nullptr, 0, program.c_str())) solver_failure(ADD_FAILED, &log);
    const char* base = nullptr;
    if (!clingo_add_string("base", &base)) throw InternalError(solver_error_description(), false);
    const clingo_part_t part{base, nullptr, 0};
    if (!clingo_control_ground(control.control, &part, 1, no_external_functions, nullptr)) {
        check_cancelled();
        solver_failure(GROUND_FAILED, &log);
    }
}

// Observer callbacks: each copies what the solver hands over into the
// `GroundProgram` behind `data`.  Exceptions must not cross the solver, so
// each reports failure through the solver's error instead.
template <class Body>
bool observing(Body body) noexcept {
    if (cancellation_seen()) return false;
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        clingo_set_error(clingo_error_runtime, e.what());
        return false;
    }
}

void note_atom(GroundProgram& program, std::uint32_t atom) {
    program.atom_bound = std::max(program.atom_bound, atom + 1);
}

bool observe_rule(bool choice, clingo_atom_t const* head, size_t head_size, clingo_literal_t const* body,
                  size_t body_size, void* data) {
    return observing([&] {
        auto& program = *static_cast<GroundProgram*>(data);
        GroundRule& rule = program.rules.emplace_back();
        rule.choice = choice;
        rule.heads.assign(head, head + head_size);
        rule.body.assign(body, body + body_size);
        for (std::uint32_t atom : rule.heads) note_atom(program, atom);
        for (std::int32_t literal : rule.body) note_atom(program, static_cast<std::uint32_t>(std::abs(literal)));
    });
}

bool observe_weight_rule(bool, clingo_atom_t const* head, size_t head_size, clingo_weight_t,
                         clingo_weighted_literal_t const* body, size_t body_size, void* data) {
    return observing([&] {
        auto& program = *static_cast<GroundProgram*>(data);
        program.weight_heads.insert(program.weight_heads.end(), head, head + head_size);
        for (size_t i = 0; i < head_size; ++i) note_atom(program, head[i]);
        for (size_t i = 0; i < body_size; ++i)
            note_atom(program, static_cast<std::uint32_t>(std::abs(body[i].literal)));
    });
}

bool observe_output_atom(clingo_symbol_t symbol, clingo_atom_t atom, void* data) {
    return observing([&] {
        auto& program = *static_cast<GroundProgram*>(data);
        size_t size = 0;
        if (!clingo_symbol_to_string_size(symbol, &size)) throw std::runtime_error(solver_error_description());
        std::string text(size, '\0');
        if (!clingo_symbol_to_string(symbol, text.data(), size)) throw std::runtime_error(solver_error_description());
        // `size` counts the terminating NUL.
        if (!text.empty()) text.pop_back();
        program.atoms.emplace_back(std::move(text), atom);
        note_atom(program, atom);
    });
}

}  // namespace

std::string model_limit_message(std::uint64_t max_models) {
    return "Stable model limit exceeded: found more than " + std::to_string(max_models) +
           " stable model(s). Simplify the program or increase max_models.";
}

std::vector<std::vector<std::string>> solve(const std::string& program, std::optional<std::uint64_t> max_models) {
    return solve_interned(program, max_models).texts();
}

namespace {

// The solver keeps locks of its own.  A fork() while another thread is inside
// it copies them locked into the child, where the next call would wait for
// ever; such a child is told so instead.  `calls_in_flight` counts the
// threads inside a solver section; the fork handler notes whether any was.
std::atomic<int> calls_in_flight{0};
std::atomic<bool> inherited_busy_solver{false};

void note_fork_in_child() noexcept {
    if (calls_in_flight.load() > 0) inherited_busy_solver.store(true);
    calls_in_flight.store(0);
}

const bool fork_handler_registered = [] {
    ::pthread_atfork(nullptr, nullptr, &note_fork_in_child);
    return true;
}();

// One thread's stay inside the solver.
class SolverSection {
public:
    SolverSection() {
        if (inherited_busy_solver.load())
            throw Error(
                "the solver cannot be used in this process: it was forked while another thread was inside the "
                "solver (compiling a model), whose locks the child keeps for ever. Fork while no compile runs, or "
                "start the process with multiprocessing's 'spawn' or 'forkserver' method");
        calls_in_flight.fetch_add(1);
    }
    SolverSection(const SolverSection&) = delete;
    SolverSection& operator=(const SolverSection&) = delete;
    ~SolverSection() { calls_in_flight.fetch_sub(1); }
};

}  // namespace

std::optional<std::string> symbol_text(const std::string& text) {
    const SolverSection inside;
    if (text.find('\0') != std::string::npos) return std::nullopt;  // the solver would read a prefix
    SolverLog ignored;  // a text that is no term is an answer here, not a fault
    clingo_symbol_t symbol = 0;
    if (!clingo_parse_term(text.c_str(), collect_message, &ignored, 20, &symbol)) return std::nullopt;
    size_t size = 0;
    if (!clingo_symbol_to_string_size(symbol, &size)) return std::nullopt;
    std::string written(size, '\0');
    if (!clingo_symbol_to_string(symbol, written.data(), size)) return std::nullopt;
    if (!written.empty()) written.pop_back();  // `size` counts the terminating NUL
    return written;
}

GroundProgram ground(const std::string& program) {
    const SolverSection inside;
    // The observer replaces the solver: grounding hands it every rule and
    // every named atom, and nothing is solved.
    clingo_ground_program_observer_t observer{};
    observer.rule = observe_rule;
    observer.weight_rule = observe_weight_rule;
    observer.output_atom = observe_output_atom;
    GroundProgram result;
    const std::pair<const clingo_ground_program_observer_t*, void*> registration{&observer, &result};
    ControlGuard control;
    SolverLog log;
    add_and_ground(control, log, program, &registration);
    return result;
}

InternedDnf solve_interned(const std::string& program, std::optional<std::uint64_t> max_models, bool first_only) {
    const SolverSection inside;
    ControlGuard control;
    SolverLog log;
    add_and_ground(control, log, program, nullptr);
    check_cancelled();

    SolveHandleGuard search;
    if (!clingo_control_solve(control.control, clingo_solve_mode_yield, nullptr, 0, nullptr, nullptr, &search.handle))
        solver_failure(SOLVE_FAILED);
    // A cancellation interrupts a long search for the next model; the loop
    // then sees the cancellation before it takes the (incomplete) end of
    // the search for the end of the models.  Declared after `search`, so the
    // hook is gone before the search is closed.
    clingo_control_t* const solver = control.control;
    const CancelToken::Hook interrupt(current_cancel_token(), [solver] { clingo_control_interrupt(solver); });

    InternedDnf result;
    // Distinct symbols may still write the same literal (a false `-a` and a
    // true `a` both give "a"), so ids are handed out by text.
    std::unordered_map<std::string, std::uint32_t> by_text;
    auto id_of = [&](std::string literal) {
        auto [it, fresh] = by_text.try_emplace(std::move(literal), static_cast<std::uint32_t>(result.literals.size()));
        if (fresh) result.literals.push_back(it->first);
        return it->second;
    };
    auto positive_id = [&](std::string_view atom) { return id_of(std::string(atom)); };
    auto complement_id = [&](std::string_view atom) {
        if (!atom.empty() && atom.front() == '-') return id_of(std::string(atom.substr(1)));
        std::string negated;
        negated.reserve(atom.size() + 1);
        negated += '-';
        negated += atom;
        return id_of(std::move(negated));
    };
    SymbolIds positive, complement;
    std::vector<clingo_symbol_t> symbols;
    std::vector<char> text;
    while (true) {
        check_cancelled();
        if (!clingo_solve_handle_resume(search.handle)) solver_failure(RESUME_FAILED);
        const clingo_model_t* model = nullptr;
        if (!clingo_solve_handle_model(search.handle, &model))
            throw InternalError("Error: " + solver_error_description(), false);
        check_cancelled();
        if (model == nullptr) break;

        std::vector<std::uint32_t>& literals = result.minterms.emplace_back();
        auto take = [&](std::uint32_t id) { literals.push_back(id); };
        for_each_literal(model, clingo_show_type_atoms, symbols, text, positive, POSITIVE_SYMBOLS_FAILED,
                         positive_id, take);
        for_each_literal(model, clingo_show_type_all | clingo_show_type_complement, symbols, text, complement,
                         COMPLEMENT_SYMBOLS_FAILED, complement_id, take);
        if (max_models && result.minterms.size() > *max_models) {
            search.close();
            throw Error(model_limit_message(*max_models));
        }
        if (first_only) break;
    }
    search.close();
    return result;
}

}  // namespace nelvar::asp
