// Factored compilation of target formulas: the ground program's atoms become
// formulas over the choice groups (products and sums of parts that read
// disjoint groups, decisions on a group that such parts share, and reduced
// ordered decision diagrams for the rest and for positive recursion, as least
// fixpoints).  Products and sums become balanced trees of circuit nodes, and
// every distinct diagram node one shared circuit node, smoothed over the
// groups a path skips.
#include "language/factored.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/cancel.h"
#include "base/error.h"
#include "base/stack.h"
#include "language/concepts.h"

namespace nelvar::factored {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Each level of the recursions below, which go as deep as the model's
// formulas nest, checks that its stack has room for more.
void check_depth() {
    check_stack_room(
        "compile(): the model's formulas nest too deep for the factored compilation (a chain of tens of "
        "thousands of clauses, each reading the one before, for example); split such a chain into shorter ones");
}

// Thrown when the diagrams outgrow the node limit of the order being tried.
struct OverLimit {};

// A map from 64-bit keys (never all ones) to node ids, with open addressing:
// the operation caches hold millions of entries, which as nodes of a
// std::unordered_map cost an allocation each, a cache miss per look-up and a
// free each at the end.
class KeyMap {
public:
    const std::uint32_t* find(std::uint64_t key) const {
        for (std::size_t i = mix(key) & mask(); slots_[i].first != kEmpty; i = (i + 1) & mask())
            if (slots_[i].first == key) return &slots_[i].second;
        return nullptr;
    }

    // `key` must not be in the map yet.
    void insert(std::uint64_t key, std::uint32_t value) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        place(key, value);
        ++size_;
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    static std::size_t mix(std::uint64_t key) {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDull;
        key ^= key >> 33;
        return static_cast<std::size_t>(key);
    }
    std::size_t mask() const { return slots_.size() - 1; }

    void place(std::uint64_t key, std::uint32_t value) {
        std::size_t i = mix(key) & mask();
        while (slots_[i].first != kEmpty) i = (i + 1) & mask();
        slots_[i] = {key, value};
    }

    void grow() {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> old(slots_.size() * 2, {kEmpty, 0});
        old.swap(slots_);
        for (const auto& [key, value] : old)
            if (key != kEmpty) place(key, value);
    }

    std::vector<std::pair<std::uint64_t, std::uint32_t>> slots_ = std::vector<std::pair<std::uint64_t, std::uint32_t>>(1024, {kEmpty, 0});
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Reduced ordered multi-valued decision diagrams.  Node 0 is FALSE and node 1
// TRUE; every other node tests the group at its level and has one child per
// value of that group, each at a deeper level or a terminal.  Nodes are
// unique (one node per level and child list) and never equal to all of their
// children, so two functions are equal exactly when their nodes are.
class Diagrams {
public:
    static constexpr std::uint32_t kFalse = 0;
    static constexpr std::uint32_t kTrue = 1;

    Diagrams(const Diagrams&) = delete;
    Diagrams& operator=(const Diagrams&) = delete;
    Diagrams() : unique_(1024, kNone) {
        for (int terminal = 0; terminal < 2; ++terminal) {
            level_.push_back(kNone);
            offset_.push_back(0);
        }
    }

    // Levels are added in order; `arity` is the number of values of the
    // group at the new level.
    std::uint32_t add_level(std::uint32_t arity) {
        arity_.push_back(arity);
        return static_cast<std::uint32_t>(arity_.size() - 1);
    }
    std::uint32_t arity(std::uint32_t level) const { return arity_[level]; }
    std::uint32_t level(std::uint32_t node) const { return level_[node]; }
    std::uint32_t child(std::uint32_t node, std::uint32_t value) const { return children_[offset_[node] + value]; }
    std::size_t size() const { return level_.size(); }

    // The node testing `level` with these children (one per value).
    std::uint32_t make(std::uint32_t level, const std::vector<std::uint32_t>& children) {
        return make(level, children.data());
    }

    // The same with the children in an array of the level's arity.  Every
    // operation on diagrams that is not answered from a cache ends here, so
    // this is where a long compile sees a cancellation (Ctrl-C).
    std::uint32_t make(std::uint32_t level, const std::uint32_t* children) {
        if ((++makes_ & kCancelCheckMask) == 0) check_cancelled();
        const std::uint32_t n = arity_[level];
        if (std::all_of(children, children + n, [&](std::uint32_t c) { return c == children[0]; })) return children[0];
        const std::size_t mask = unique_.size() - 1;
        std::size_t i = hash(level, children) & mask;
        for (; unique_[i] != kNone; i = (i + 1) & mask) {
            const std::uint32_t node = unique_[i];
            if (level_[node] == level && std::equal(children, children + n, children_.begin() + offset_[node]))
                return node;
        }
        const auto node = static_cast<std::uint32_t>(level_.size());
        level_.push_back(level);
        offset_.push_back(static_cast<std::uint32_t>(children_.size()));
        children_.insert(children_.end(), children, children + n);
        unique_[i] = node;
        if (2 * (level_.size() - 2) > unique_.size()) grow_unique();
        if (level_.size() > limit_) throw OverLimit{};
        return node;
    }

    // Past `nodes` nodes, `make` throws OverLimit.
    void set_limit(std::size_t nodes) { limit_ = nodes; }

    // The group at `level` takes `value`.
    std::uint32_t literal(std::uint32_t level, std::uint32_t value) {
        std::vector<std::uint32_t> children(arity_[level], kFalse);
        children[value] = kTrue;
        return make(level, children);
    }

    std::uint32_t negate(std::uint32_t node) {
        check_depth();
        if (node <= kTrue) return node ^ 1u;
        if (negated_.size() < level_.size()) negated_.resize(level_.size(), kNone);
        if (negated_[node] != kNone) return negated_[node];
        const std::uint32_t at = level_[node];
        std::vector<std::uint32_t> children(arity_[at]);
        for (std::uint32_t v = 0; v < children.size(); ++v) children[v] = negate(child(node, v));
        const std::uint32_t result = make(at, children);
        if (negated_.size() < level_.size()) negated_.resize(level_.size(), kNone);
        negated_[node] = result;
        negated_[result] = node;
        return result;
    }

    // The function with the group at `level` fixed to `value`.
    std::uint32_t restrict(std::uint32_t node, std::uint32_t level, std::uint32_t value) {
        std::unordered_map<std::uint32_t, std::uint32_t> done;
        return restrict(node, level, value, done);
    }

    std::uint32_t conjoin(std::uint32_t a, std::uint32_t b) { return apply(false, a, b); }
    std::uint32_t disjoin(std::uint32_t a, std::uint32_t b) { return apply(true, a, b); }

private:
    std::size_t hash(std::uint32_t level, const std::uint32_t* children) const {
        std::size_t h = level * 0x9E3779B97F4A7C15ull;
        for (std::uint32_t v = 0; v < arity_[level]; ++v) h = (h ^ children[v]) * 0x100000001B3ull + (h >> 29);
        return h ^ (h >> 31);
    }

    // Twice the slots, every node placed again.
    void grow_unique() {
        unique_.assign(unique_.size() * 2, kNone);
        const std::size_t mask = unique_.size() - 1;
        for (auto node = static_cast<std::uint32_t>(2); node < level_.size(); ++node) {
            std::size_t i = hash(level_[node], &children_[offset_[node]]) & mask;
            while (unique_[i] != kNone) i = (i + 1) & mask;
            unique_[i] = node;
        }
    }

    std::uint32_t restrict(std::uint32_t node, std::uint32_t level, std::uint32_t value,
                           std::unordered_map<std::uint32_t, std::uint32_t>& done) {
        check_depth();
        if (level_[node] > level) return node;  // terminals too: their level is kNone
        if (level_[node] == level) return child(node, value);
        if (auto known = done.find(node); known != done.end()) return known->second;
        std::vector<std::uint32_t> children(arity_[level_[node]]);
        for (std::uint32_t v = 0; v < children.size(); ++v) children[v] = restrict(child(node, v), level, value, done);
        const std::uint32_t result = make(level_[node], children);
        done.emplace(node, result);
        return result;
    }

    // OR when `disjunction`, AND otherwise.
    std::uint32_t apply(bool disjunction, std::uint32_t a, std::uint32_t b) {
        check_depth();
        const std::uint32_t absorbing = disjunction ? kTrue : kFalse;
        const std::uint32_t neutral = disjunction ? kFalse : kTrue;
        if (a == absorbing || b == absorbing) return absorbing;
        if (a == neutral || a == b) return b;
        if (b == neutral) return a;
        if (a > b) std::swap(a, b);
        KeyMap& cache = disjunction ? or_cache_ : and_cache_;
        const std::uint64_t key = (std::uint64_t{a} << 32) | b;
        if (const std::uint32_t* known = cache.find(key)) return *known;
        const std::uint32_t top = std::min(level_[a], level_[b]);
        // Children on the stack for the usual small groups.
        constexpr std::uint32_t kLocal = 16;
        std::uint32_t local[kLocal];
        std::vector<std::uint32_t> spill;
        std::uint32_t* children = local;
        if (arity_[top] > kLocal) {
            spill.resize(arity_[top]);
            children = spill.data();
        }
        for (std::uint32_t v = 0; v < arity_[top]; ++v)
            children[v] = apply(disjunction, level_[a] == top ? child(a, v) : a, level_[b] == top ? child(b, v) : b);
        const std::uint32_t result = make(top, children);
        cache.insert(key, result);
        return result;
    }

    std::vector<std::uint32_t> arity_;
    std::vector<std::uint32_t> level_, offset_, children_;
    std::vector<std::uint32_t> unique_;  // open addressing over node ids, kNone where empty
    KeyMap and_cache_, or_cache_;
    std::vector<std::uint32_t> negated_;
    std::size_t limit_ = std::numeric_limits<std::size_t>::max();
    static constexpr std::uint64_t kCancelCheckMask = (1u << 14) - 1;
    std::uint64_t makes_ = 0;
};

// ---------------------------------------------------------------------------
// Sorted lists of levels, each kept once: a list is its first level and the
// list of the rest, so lists that share a tail share its cells and equal
// lists have equal ids.  Id 0 is the empty list.
class Lists {
public:
    Lists() : cells_(1, {kNone, 0}), lengths_(1, 0), lasts_(1, kNone) {}

    std::uint32_t from_sorted(const std::vector<std::uint32_t>& levels) {
        std::uint32_t list = 0;
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) list = cons(*it, list);
        return list;
    }
    std::uint32_t head(std::uint32_t list) const { return cells_[list].first; }
    std::uint32_t length(std::uint32_t list) const { return lengths_[list]; }
    std::uint32_t last(std::uint32_t list) const { return lasts_[list]; }
    std::uint32_t tail(std::uint32_t list) const { return cells_[list].second; }
    void append_to(std::uint32_t list, std::vector<std::uint32_t>& out) const {
        for (; list != 0; list = tail(list)) out.push_back(head(list));
    }

    // `level` must lie below every level of `rest`.
    std::uint32_t cons(std::uint32_t level, std::uint32_t rest) {
        const std::uint64_t key = (std::uint64_t{level} << 32) | rest;
        auto [it, fresh] = ids_.try_emplace(key, static_cast<std::uint32_t>(cells_.size()));
        if (fresh) {
            cells_.emplace_back(level, rest);
            lengths_.push_back(lengths_[rest] + 1);
            lasts_.push_back(rest == 0 ? level : lasts_[rest]);
        }
        return it->second;
    }

    // Whether `part` is `list` or one of its tails.
    bool is_tail(std::uint32_t part, std::uint32_t list) const {
        if (part == 0) return true;
        const std::uint32_t first = head(part);
        while (list != 0 && head(list) < first) list = tail(list);
        return list == part;
    }

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cells_;
    std::vector<std::uint32_t> lengths_, lasts_;
    std::unordered_map<std::uint64_t, std::uint32_t> ids_;
};

// ---------------------------------------------------------------------------

// The group orders a compiler can take (see order_groups).
// kFrontierWide is the frontier order searched from every target (up to
// kWideStarts) instead of a few.
enum class Order : std::uint8_t { kSweep, kFrontier, kFrontierWide };

struct Group {
    std::vector<std::optional<std::uint32_t>> leaves;  // per value
    std::vector<std::uint32_t> atoms;                   // per value: the atom true under it, or kNone
    std::uint32_t level = kNone;                        // in the diagrams, once the group was met
    bool two_valued = false;                            // `a` / `-a`: the second value has no atom
    bool met = false;                                   // in some target's cone
};

// A formula over the groups: a diagram; the product (kAnd) or sum (kOr) of
// at least two parts that read pairwise disjoint groups, none of them of the
// same kind, sorted by their first group; or a decision on one group
// (kDecision) with one formula per value, none of which reads that group.
// Id 0 is FALSE and id 1 TRUE.
enum class Kind : std::uint8_t { kDiagram, kAnd, kOr, kDecision };

constexpr std::uint32_t kFalseFormula = 0;
constexpr std::uint32_t kTrueFormula = 1;

struct Formula {
    Kind kind = Kind::kDiagram;
    std::uint32_t node = kNone;        // kDiagram: its diagram node; kDecision: the level decided
    std::vector<std::uint32_t> parts;  // kAnd, kOr; kDecision: the formula per value
    std::uint32_t diagram = kNone;     // the diagram of the whole, once built
    std::uint32_t negation = kNone;    // once built
    std::uint32_t support = kNone;     // sorted levels of its groups (not kDiagram), once built
};

struct PartsHash {
    std::size_t operator()(const std::vector<std::uint32_t>& parts) const {
        std::size_t h = parts.size();
        for (std::uint32_t p : parts) h = (h ^ p) * 0x100000001B3ull + (h >> 29);
        return h;
    }
};

class Compiler {
public:
    Compiler(const Model& model, const asp::GroundProgram& program, const LeafIndex& leaves,
             std::optional<std::uint64_t> max_models)
        : model_(model), program_(program), leaves_(leaves), max_models_(max_models) {
        index_rules();
        make_groups();
    }

    // Every target's cone, the group order and the function of every atom
    // in a cone.  False when the diagrams grew past `node_limit` nodes, or
    // when the group order came out equal to `unless` (nothing new to
    // build): the compiler is then of no further use.
    bool prepare(Order order, std::size_t node_limit, const std::vector<std::uint32_t>* unless = nullptr) {
        const auto prepare_start = std::chrono::steady_clock::now();
        const std::size_t targets = model_.targets.size();
        target_atoms_.assign(targets, kNone);
        cone_atoms_.assign(targets, {});
        cone_groups_.assign(targets, {});
        cone_seconds_.assign(targets, 0.0);
        for (std::size_t t = 0; t < targets; ++t) {
            const auto start = std::chrono::steady_clock::now();
            // The target's text as written, else as the solver writes it
            // (`w(a, b)` names the ground atom `w(a,b)`).
            auto atom = atom_of_text_.find(model_.targets[t].atom);
            if (atom == atom_of_text_.end())
                if (const auto written = asp::symbol_text(model_.targets[t].atom)) atom = atom_of_text_.find(*written);
            if (atom != atom_of_text_.end()) {
                target_atoms_[t] = atom->second;
                walk_cone(atom->second, cone_atoms_[t], cone_groups_[t]);
            }
            cone_seconds_[t] = seconds_since(start);
        }

        const auto functions_start = std::chrono::steady_clock::now();
        std::vector<std::uint32_t> all_atoms;
        for (const auto& atoms : cone_atoms_) all_atoms.insert(all_atoms.end(), atoms.begin(), atoms.end());
        std::sort(all_atoms.begin(), all_atoms.end());
        all_atoms.erase(std::unique(all_atoms.begin(), all_atoms.end()), all_atoms.end());
        order_groups(order, all_atoms);
        if (unless && group_at_level_ == *unless) return false;

        // Functions of every atom the cones hold, components bottom-up.
        diagrams_.set_limit(node_limit);
        try {
            compute_functions(all_atoms);
        } catch (const OverLimit&) {
            return false;
        }
        diagrams_.set_limit(std::numeric_limits<std::size_t>::max());
        functions_seconds_ = seconds_since(functions_start);
        prepare_seconds_ = seconds_since(prepare_start);
        return true;
    }

    // Whether some atom depends on itself through the rules of the ground
    // program (a cycle of the dependency graph, positive or not).
    bool recursive() const {
        const std::uint32_t bound = program_.atom_bound;
        std::vector<char> state(bound, 0);  // 0 new, 1 on the path, 2 done
        std::vector<std::pair<std::uint32_t, std::size_t>> path;  // atom, next body literal over its rules
        auto literal_at = [&](std::uint32_t atom, std::size_t i) -> std::int64_t {
            for (std::uint32_t r : normal_rules_[atom]) {
                const auto& body = program_.rules[r].body;
                if (i < body.size()) return std::abs(body[i]);
                i -= body.size();
            }
            return -1;
        };
        for (std::uint32_t root = 0; root < bound; ++root) {
            if (state[root] != 0 || normal_rules_[root].empty()) continue;
            state[root] = 1;
            path.push_back({root, 0});
            while (!path.empty()) {
                auto& [atom, next] = path.back();
                const std::int64_t read = literal_at(atom, next++);
                if (read < 0) {
                    state[atom] = 2;
                    path.pop_back();
                    continue;
                }
                const auto r = static_cast<std::uint32_t>(read);
                if (state[r] == 1) return true;
                if (state[r] == 0) {
                    state[r] = 1;
                    path.push_back({r, 0});
                }
            }
        }
        return false;
    }

    double prepare_seconds() const { return prepare_seconds_; }

    // Nodes the diagrams hold after `prepare`: the work its order took.
    std::size_t diagram_nodes() const { return diagrams_.size(); }
    const std::vector<std::uint32_t>& group_order() const { return group_at_level_; }

    // The plan of every target.  `deciding_seconds`, the time spent on
    // orders not kept, is spread over the targets with the functions' time.
    Plan emit(double deciding_seconds) {
        const std::size_t targets = model_.targets.size();
        const auto& target_atoms = target_atoms_;
        const auto& cone_atoms = cone_atoms_;
        const auto& cone_groups = cone_groups_;
        const auto& cone_seconds = cone_seconds_;
        const double functions_seconds = functions_seconds_ + deciding_seconds;
        for (std::size_t t = 0; t < targets; ++t) {
            check_cancelled();
            const auto start = std::chrono::steady_clock::now();
            const std::size_t nodes_before = plan_.nodes.size();
            TargetReport report;
            report.groups = cone_groups[t].size();
            std::uint32_t root;
            if (target_atoms[t] == 0) {
                root = add_node({PlanRow{}});  // a fact: true in every world
            } else if (target_atoms[t] == kNone) {
                root = add_node({});  // never derived: false in every world
            } else if (cone_is_stratified(cone_atoms[t])) {
                root = diagram_root(target_function(target_atoms[t], cone_groups[t]), cone_groups[t]);
            } else {
                report.enumerated = true;
                root = enumerate(target_atoms[t], cone_atoms[t], cone_groups[t]);
            }
            plan_.roots.push_back(root);
            report.nodes = plan_.nodes.size() - nodes_before;
            for (std::size_t n = nodes_before; n < plan_.nodes.size(); ++n) report.rows += plan_.nodes[n].rows.size();
            // The shared work of finding the functions is spread over the
            // targets by their share of it.
            report.seconds = cone_seconds[t] + seconds_since(start) + functions_seconds / targets;
            plan_.reports.push_back(report);
        }
        return std::move(plan_);
    }

private:
    static double seconds_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // ---- the ground program ----

    void index_rules() {
        const std::uint32_t bound = program_.atom_bound;
        normal_rules_.assign(bound, {});
        choice_rules_.assign(bound, {});
        for (std::size_t r = 0; r < program_.rules.size(); ++r) {
            const asp::GroundRule& rule = program_.rules[r];
            // Rules without a head are the solver's encoding of the bounds of
            // `1 { ... } 1`; the groups below stand for those bounds.
            for (std::uint32_t head : rule.heads)
                (rule.choice ? choice_rules_ : normal_rules_)[head].push_back(static_cast<std::uint32_t>(r));
        }
        for (const auto& [text, atom] : program_.atoms) atom_of_text_.emplace(text, atom);
        weight_head_.assign(bound, 0);
        for (std::uint32_t atom : program_.weight_heads) weight_head_[atom] = 1;
    }

    std::optional<std::uint32_t> leaf(const std::string& name) const {
        auto found = leaves_.find(name);
        if (found == leaves_.end()) return std::nullopt;
        return found->second;
    }

    // Groups of the model that hold several atoms: the intervals of each
    // compared numeric source and the categories of each categorical source.
    void make_groups() {
        std::vector<std::vector<std::string>> multi;
        for (const Source& source : model_.sources) {
            auto entries = model_.threshold_registry.find(source.atom);
            if (entries == model_.threshold_registry.end() || entries->second.empty()) continue;
            const std::size_t m = sorted_thresholds(entries->second).size();
            std::vector<std::string>& names = multi.emplace_back();
            for (std::size_t i = 0; i <= m; ++i) names.push_back(interval_atom_name(source.atom, i));
        }
        for (const CategoricalSource& categorical : model_.categorical_sources) multi.push_back(categorical.categories);
        std::unordered_map<std::string, std::pair<std::size_t, std::uint32_t>> member;
        for (std::size_t g = 0; g < multi.size(); ++g)
            for (std::size_t v = 0; v < multi[g].size(); ++v)
                member.try_emplace(multi[g][v], g, static_cast<std::uint32_t>(v));

        std::vector<std::string> text_of(program_.atom_bound);
        for (const auto& [text, atom] : program_.atoms)
            if (atom != 0) text_of[atom] = text;
        group_of_.assign(program_.atom_bound, {kNone, 0});
        std::vector<std::uint32_t> multi_group(multi.size(), kNone);
        for (const asp::GroundRule& rule : program_.rules) {
            if (!rule.choice) continue;
            for (std::uint32_t head : rule.heads) {
                if (group_of_[head].first != kNone) continue;
                const std::string& text = text_of[head];
                if (auto found = member.find(text); !text.empty() && found != member.end()) {
                    const auto [g, value] = found->second;
                    if (multi_group[g] == kNone) {
                        multi_group[g] = static_cast<std::uint32_t>(groups_.size());
                        Group& group = groups_.emplace_back();
                        for (const std::string& name : multi[g]) group.leaves.push_back(leaf(name));
                        group.atoms.assign(multi[g].size(), kNone);
                    }
                    groups_[multi_group[g]].atoms[value] = head;
                    group_of_[head] = {multi_group[g], value};
                } else {
                    Group& group = groups_.emplace_back();
                    group.leaves = {leaf(text), leaf("-" + text)};
                    group.atoms = {head, kNone};
                    group.two_valued = true;
                    group_of_[head] = {static_cast<std::uint32_t>(groups_.size() - 1), 0};
                }
            }
        }
    }

    // ---- cones ----

    // The atoms and groups a target's truth can depend on: backwards through
    // the bodies of rules, every value of a group met, and the bodies of the
    // choice rules that make a group's atoms free.
    void walk_cone(std::uint32_t target, std::vector<std::uint32_t>& atoms, std::vector<std::uint32_t>& groups) {
        ++stamp_;
        if (atom_stamp_.size() < program_.atom_bound) atom_stamp_.resize(program_.atom_bound, 0);
        if (group_stamp_.size() < groups_.size()) group_stamp_.resize(groups_.size(), 0);
        // Breadth-first: the groups closest to the target come first.
        std::vector<std::uint32_t> queue{target};
        auto push_body = [&](const asp::GroundRule& rule) {
            for (std::int32_t literal : rule.body) queue.push_back(static_cast<std::uint32_t>(std::abs(literal)));
        };
        for (std::size_t next = 0; next < queue.size(); ++next) {
            const std::uint32_t atom = queue[next];
            if (atom_stamp_[atom] == stamp_) continue;
            atom_stamp_[atom] = stamp_;
            atoms.push_back(atom);
            if (weight_head_[atom]) fail("factored compilation met an aggregate in the ground program");
            for (std::uint32_t r : normal_rules_[atom]) push_body(program_.rules[r]);
            const std::uint32_t g = group_of_[atom].first;
            if (g == kNone || group_stamp_[g] == stamp_) continue;
            group_stamp_[g] = stamp_;
            groups.push_back(g);
            Group& group = groups_[g];
            if (!group.met) {
                group.met = true;
                met_.push_back(g);
            }
            for (std::uint32_t value_atom : group.atoms) {
                if (value_atom == kNone) continue;
                queue.push_back(value_atom);
                for (std::uint32_t r : choice_rules_[value_atom]) push_body(program_.rules[r]);
            }
        }
    }

    // ---- the group order ----
    //
    // One order of the groups serves every target (one set of diagrams).
    // Two orders are on offer (`compile` keeps the one whose diagrams come
    // out smaller):
    // - the sweep: groups in the order a breadth-first walk from all targets
    //   at once meets them.  A layered network is swept layer by layer from
    //   the top, so a diagram's width is bounded by what one layer can
    //   reach below it, and nodes grow linearly with the depth;
    // - the frontier order, for networks whose atoms depend on each other
    //   around cycles (friends influencing friends): read off a sequence of
    //   the derived atoms (those with rules), each group placed right after
    //   the last derived atom it is linked to (a cause after both the head
    //   it derives and the atoms beside it in the body).  A few sequences
    //   are tried and the one whose frontier (derived atoms placed that
    //   still have neighbours to come) stays smallest is kept: a diagram's
    //   width grows with two to the power of that frontier.

    // Calls `visit` with every atom that `atom`'s truth reads directly: the
    // bodies of its rules, and for an atom of a group the group's atoms and
    // the bodies of the choice rules that make them free.
    template <typename Visit>
    void for_each_read(std::uint32_t atom, Visit&& visit) const {
        auto body = [&](const asp::GroundRule& rule) {
            for (std::int32_t literal : rule.body) visit(static_cast<std::uint32_t>(std::abs(literal)));
        };
        for (std::uint32_t r : normal_rules_[atom]) body(program_.rules[r]);
        const std::uint32_t g = group_of_[atom].first;
        if (g == kNone) return;
        for (std::uint32_t value_atom : groups_[g].atoms) {
            if (value_atom == kNone) continue;
            visit(value_atom);
            for (std::uint32_t r : choice_rules_[value_atom]) body(program_.rules[r]);
        }
    }

    std::vector<std::uint32_t> sweep_order() const {
        std::vector<std::uint32_t> order, queue;
        std::vector<char> seen(program_.atom_bound, 0), placed(groups_.size(), 0);
        auto enqueue = [&](std::uint32_t atom) {
            if (!seen[atom]) {
                seen[atom] = 1;
                queue.push_back(atom);
            }
        };
        for (std::uint32_t t : target_atoms_)
            if (t != kNone) enqueue(t);
        for (std::size_t next = 0; next < queue.size(); ++next) {
            const std::uint32_t atom = queue[next];
            const std::uint32_t g = group_of_[atom].first;
            if (g != kNone && !placed[g]) {
                placed[g] = 1;
                order.push_back(g);
            }
            for_each_read(atom, enqueue);
        }
        return order;
    }

    // The atoms of every cone, the derived ones, their links and the
    // derived atoms each group is linked to.
    struct OrderGraph {
        std::vector<std::uint32_t> vertices;             // derived atoms of the cones
        std::vector<std::vector<std::uint32_t>> links;   // atom -> derived atoms sharing a rule with it
        std::vector<std::vector<std::uint32_t>> groups;  // atom -> groups linked to it
        std::vector<std::uint32_t> anchors;              // group -> derived atoms linked to it
    };

    bool derived(std::uint32_t atom) const { return !normal_rules_[atom].empty(); }

    OrderGraph order_graph(const std::vector<std::uint32_t>& cone_atoms) const {
        OrderGraph graph;
        graph.links.resize(program_.atom_bound);
        graph.groups.resize(program_.atom_bound);
        graph.anchors.assign(groups_.size(), 0);
        std::vector<std::uint32_t> ds, gs;
        auto add_body = [&](const asp::GroundRule& rule) {
            for (std::int32_t literal : rule.body) {
                const auto atom = static_cast<std::uint32_t>(std::abs(literal));
                if (derived(atom)) ds.push_back(atom);
                if (group_of_[atom].first != kNone) gs.push_back(group_of_[atom].first);
            }
        };
        auto tie = [&] {
            std::sort(ds.begin(), ds.end());
            ds.erase(std::unique(ds.begin(), ds.end()), ds.end());
            for (std::uint32_t a : ds) {
                for (std::uint32_t b : ds)
                    if (a != b) graph.links[a].push_back(b);
                graph.groups[a].insert(graph.groups[a].end(), gs.begin(), gs.end());
            }
            ds.clear();
            gs.clear();
        };
        for (std::uint32_t atom : cone_atoms) {
            if (derived(atom)) graph.vertices.push_back(atom);
            for (std::uint32_t r : normal_rules_[atom]) {
                ds.push_back(atom);
                add_body(program_.rules[r]);
                tie();
            }
            const std::uint32_t g = group_of_[atom].first;
            if (g == kNone) continue;
            if (derived(atom)) ds.push_back(atom);
            gs.push_back(g);
            for (std::uint32_t r : choice_rules_[atom]) add_body(program_.rules[r]);
            tie();
        }
        for (std::uint32_t atom : graph.vertices) {
            for (auto* list : {&graph.links[atom], &graph.groups[atom]}) {
                std::sort(list->begin(), list->end());
                list->erase(std::unique(list->begin(), list->end()), list->end());
            }
            for (std::uint32_t g : graph.groups[atom]) ++graph.anchors[g];
        }
        return graph;
    }

    // The derived atoms from `start` on, each step taking the atom (among
    // the oldest `kWindow` neighbours of those placed) that grows the
    // frontier least; ties go to the atom with the most placed neighbours,
    // then to the one met first.  Past a connected part, the next target
    // starts the next part.
    std::vector<std::uint32_t> frontier_sequence(const OrderGraph& graph, std::uint32_t start,
                                                 const std::vector<std::uint32_t>& targets) const {
        constexpr std::size_t kWindow = 64;
        const std::uint32_t bound = program_.atom_bound;
        std::vector<std::uint32_t> open(bound, 0), placed_links(bound, 0), met(bound, kNone);
        std::vector<char> placed(bound, 0);
        for (std::uint32_t v : graph.vertices) open[v] = static_cast<std::uint32_t>(graph.links[v].size());
        std::vector<std::uint32_t> sequence, candidates;
        std::size_t first_open = 0;
        std::uint32_t clock = 0;
        auto place = [&](std::uint32_t v) {
            placed[v] = 1;
            sequence.push_back(v);
            for (std::uint32_t u : graph.links[v]) {
                --open[u];
                ++placed_links[u];
                if (!placed[u] && met[u] == kNone) {
                    met[u] = clock++;
                    candidates.push_back(u);
                }
            }
        };
        auto grow_from = [&](std::uint32_t seed) {
            if (seed >= bound || !derived(seed) || placed[seed]) return;
            met[seed] = clock++;
            place(seed);
            for (;;) {
                while (first_open < candidates.size() && placed[candidates[first_open]]) ++first_open;
                std::size_t best = kNone, looked = 0;
                long best_growth = 0;
                for (std::size_t i = first_open; i < candidates.size() && looked < kWindow; ++i) {
                    const std::uint32_t v = candidates[i];
                    if (placed[v]) continue;
                    ++looked;
                    long growth = open[v] > 0 ? 1 : 0;
                    for (std::uint32_t u : graph.links[v])
                        if (placed[u] && open[u] == 1) --growth;
                    const std::uint32_t b = best == kNone ? 0 : candidates[best];
                    if (best == kNone || growth < best_growth ||
                        (growth == best_growth && placed_links[v] > placed_links[b])) {
                        best = i;
                        best_growth = growth;
                    }
                }
                if (best == kNone) return;
                place(candidates[best]);
            }
        };
        grow_from(start);
        for (std::uint32_t t : targets) grow_from(t);
        for (std::uint32_t v : graph.vertices) grow_from(v);
        return sequence;
    }

    // Sum over the steps of a sequence of two to the power of its frontier.
    double frontier_cost(const OrderGraph& graph, const std::vector<std::uint32_t>& sequence) const {
        std::vector<std::uint32_t> open(program_.atom_bound, 0);
        std::vector<char> placed(program_.atom_bound, 0);
        for (std::uint32_t v : sequence) open[v] = static_cast<std::uint32_t>(graph.links[v].size());
        long frontier = 0;
        double cost = 0.0;
        for (std::uint32_t v : sequence) {
            placed[v] = 1;
            if (open[v] > 0) ++frontier;
            for (std::uint32_t u : graph.links[v])
                if (--open[u] == 0 && placed[u]) --frontier;
            cost += std::ldexp(1.0, static_cast<int>(std::min<long>(frontier, 1000)));
        }
        return cost;
    }

    // Groups in the order of a sequence: each right after the last derived
    // atom linked to it; groups linked to none (a target that is a source)
    // first, in the order the cone walks met them.
    std::vector<std::uint32_t> group_sequence(const OrderGraph& graph, const std::vector<std::uint32_t>& sequence) const {
        std::vector<std::uint32_t> order, waiting = graph.anchors;
        std::vector<char> placed(groups_.size(), 0);
        auto put = [&](std::uint32_t g) {
            if (!placed[g]) {
                placed[g] = 1;
                order.push_back(g);
            }
        };
        for (std::uint32_t g : met_)
            if (waiting[g] == 0) put(g);
        for (std::uint32_t v : sequence)
            for (std::uint32_t g : graph.groups[v])
                if (--waiting[g] == 0 && groups_[g].met) put(g);
        for (std::uint32_t g : met_) put(g);
        return order;
    }

    // The frontier order: frontier sequences from a few targets spread
    // over the list (or, wide, from up to kWideStarts of them), the one with
    // the smallest frontier cost.
    static constexpr std::size_t kWideStarts = 64;
    std::vector<std::uint32_t> frontier_order(const std::vector<std::uint32_t>& cone_atoms, bool wide) const {
        const std::size_t most_starts = wide ? kWideStarts : 6;
        const OrderGraph graph = order_graph(cone_atoms);
        std::vector<std::uint32_t> starts;
        for (std::uint32_t t : target_atoms_)
            if (t != kNone && derived(t)) starts.push_back(t);
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        std::vector<std::uint32_t> best;
        double best_cost = 0.0;
        const std::size_t tries = std::min(most_starts, starts.size());
        for (std::size_t i = 0; i < tries; ++i) {
            std::vector<std::uint32_t> sequence = frontier_sequence(graph, starts[i * starts.size() / tries], target_atoms_);
            const double cost = frontier_cost(graph, sequence);
            if (best.empty() || cost < best_cost) {
                best_cost = cost;
                best = std::move(sequence);
            }
        }
        return group_sequence(graph, best);
    }

    // Fixes the level of every group met in a cone.
    void order_groups(Order order, const std::vector<std::uint32_t>& cone_atoms) {
        for (std::uint32_t g : order == Order::kSweep ? sweep_order() : frontier_order(cone_atoms, order == Order::kFrontierWide)) {
            Group& group = groups_[g];
            group.level = diagrams_.add_level(static_cast<std::uint32_t>(group.leaves.size()));
            group_at_level_.push_back(g);
        }
    }

    // ---- atom functions ----

    // Tarjan's components over the dependency graph (head -> body atoms),
    // without recursion; each component is processed when it is complete,
    // which is after every component it depends on.
    void compute_functions(const std::vector<std::uint32_t>& roots) {
        const std::uint32_t bound = program_.atom_bound;
        function_.assign(bound, kNone);
        bad_.assign(bound, 0);
        component_.assign(bound, kNone);
        std::vector<std::uint32_t> index(bound, kNone), low(bound, 0);
        std::vector<char> on_stack(bound, 0);
        std::vector<std::uint32_t> stack;
        struct Frame {
            std::uint32_t atom, rule, literal;
        };
        std::vector<Frame> calls;
        std::uint32_t counter = 0, components = 0;
        auto open = [&](std::uint32_t atom) {
            index[atom] = low[atom] = counter++;
            stack.push_back(atom);
            on_stack[atom] = 1;
            calls.push_back({atom, 0, 0});
        };
        for (std::uint32_t root : roots) {
            if (index[root] != kNone) continue;
            open(root);
            while (!calls.empty()) {
                Frame& frame = calls.back();
                const auto& rules = normal_rules_[frame.atom];
                if (frame.rule < rules.size()) {
                    const auto& body = program_.rules[rules[frame.rule]].body;
                    if (frame.literal >= body.size()) {
                        ++frame.rule;
                        frame.literal = 0;
                        continue;
                    }
                    const auto next = static_cast<std::uint32_t>(std::abs(body[frame.literal++]));
                    if (index[next] == kNone) {
                        open(next);
                    } else if (on_stack[next]) {
                        low[frame.atom] = std::min(low[frame.atom], index[next]);
                    }
                    continue;
                }
                const std::uint32_t atom = frame.atom;
                calls.pop_back();
                if (!calls.empty()) low[calls.back().atom] = std::min(low[calls.back().atom], low[atom]);
                if (low[atom] != index[atom]) continue;
                std::vector<std::uint32_t> members;
                std::uint32_t member;
                do {
                    member = stack.back();
                    stack.pop_back();
                    on_stack[member] = 0;
                    component_[member] = components;
                    members.push_back(member);
                } while (member != atom);
                solve_component(members, components++);
            }
        }
    }

    void solve_component(const std::vector<std::uint32_t>& members, std::uint32_t component) {
        bool recursive = members.size() > 1, stratified = true;
        for (std::uint32_t atom : members)
            for (std::uint32_t r : normal_rules_[atom])
                for (std::int32_t literal : program_.rules[r].body) {
                    const auto next = static_cast<std::uint32_t>(std::abs(literal));
                    if (component_[next] == component) {
                        recursive = true;
                        if (literal < 0) stratified = false;
                    } else if (bad_[next]) {
                        stratified = false;
                    }
                }
        if (!stratified) {
            for (std::uint32_t atom : members) bad_[atom] = 1;
            return;
        }
        if (!recursive) {
            function_[members[0]] = evaluate(members[0]);
            return;
        }
        // Least fixpoint: from FALSE, apply the rules until no function
        // changes; per world this is the least model of the component.  A
        // work list re-evaluates only the members that read a member whose
        // function changed, always the earliest pending one in the order the
        // component was found (the atoms deepest in the walk first): the
        // changes then flow along the derivations, and the diagrams of the
        // intermediate steps stay closer to the final ones than with rounds
        // over all members, which built up to twice as many nodes.
        std::unordered_map<std::uint32_t, std::uint32_t> index_of;
        for (std::uint32_t i = 0; i < members.size(); ++i) {
            function_[members[i]] = kFalseFormula;
            index_of.emplace(members[i], i);
        }
        std::vector<std::vector<std::uint32_t>> readers(members.size());
        for (std::uint32_t i = 0; i < members.size(); ++i)
            for (std::uint32_t r : normal_rules_[members[i]])
                for (std::int32_t literal : program_.rules[r].body)
                    if (auto read = index_of.find(static_cast<std::uint32_t>(std::abs(literal))); read != index_of.end())
                        readers[read->second].push_back(i);
        std::vector<char> pending(members.size(), 1);
        std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> work;
        for (std::uint32_t i = 0; i < members.size(); ++i) work.push(i);
        while (!work.empty()) {
            const std::uint32_t i = work.top();
            work.pop();
            pending[i] = 0;
            const std::uint32_t f = evaluate(members[i]);
            if (f == function_[members[i]]) continue;
            function_[members[i]] = f;
            for (std::uint32_t reader : readers[i])
                if (!pending[reader]) {
                    pending[reader] = 1;
                    work.push(reader);
                }
        }
    }

    std::uint32_t literal_function(std::int32_t literal) {
        const std::uint32_t f = function_[static_cast<std::uint32_t>(std::abs(literal))];
        return literal < 0 ? negate_formula(f) : f;
    }

    std::uint32_t body_function(const asp::GroundRule& rule) {
        std::vector<std::uint32_t> literals;
        literals.reserve(rule.body.size());
        for (std::int32_t literal : rule.body) {
            literals.push_back(literal_function(literal));
            if (literals.back() == kFalseFormula) return kFalseFormula;
        }
        return combine(Kind::kAnd, std::move(literals));
    }

    // An atom holds when its group takes its value or a rule derives it.
    std::uint32_t evaluate(std::uint32_t atom) {
        // The members of a recursive component are iterated until their
        // functions stop changing; only diagrams compare as functions, so
        // those members are diagrams, built directly.
        if (in_cycle(atom)) return diagram_formula(evaluate_diagram(atom));
        std::vector<std::uint32_t> terms;
        for (std::uint32_t r : normal_rules_[atom]) {
            terms.push_back(body_function(program_.rules[r]));
            if (terms.back() == kTrueFormula) return kTrueFormula;
        }
        const auto [g, value] = group_of_[atom];
        if (g != kNone) terms.push_back(diagram_formula(diagrams_.literal(groups_[g].level, value)));
        return combine(Kind::kOr, std::move(terms));
    }

    // Literals and rules are combined last to first: the group order follows
    // them, so each new operand lies above what is combined so far and the
    // operation touches only its top (a long disjunction stays linear).
    std::uint32_t evaluate_diagram(std::uint32_t atom) {
        std::uint32_t f = Diagrams::kFalse;
        const auto& rules = normal_rules_[atom];
        for (auto it = rules.rbegin(); it != rules.rend() && f != Diagrams::kTrue; ++it) {
            const auto& body = program_.rules[*it].body;
            std::uint32_t term = Diagrams::kTrue;
            for (auto literal = body.rbegin(); literal != body.rend() && term != Diagrams::kFalse; ++literal) {
                const std::uint32_t read = diagram_of(function_[static_cast<std::uint32_t>(std::abs(*literal))]);
                term = diagrams_.conjoin(*literal < 0 ? diagrams_.negate(read) : read, term);
            }
            f = diagrams_.disjoin(term, f);
        }
        const auto [g, value] = group_of_[atom];
        if (g != kNone) f = diagrams_.disjoin(diagrams_.literal(groups_[g].level, value), f);
        return f;
    }

    // Whether a rule of `atom` reads an atom of its own component: every
    // member of a recursive component does, no other atom does.
    bool in_cycle(std::uint32_t atom) const {
        for (std::uint32_t r : normal_rules_[atom])
            for (std::int32_t literal : program_.rules[r].body)
                if (component_[static_cast<std::uint32_t>(std::abs(literal))] == component_[atom]) return true;
        return false;
    }

    bool cone_is_stratified(const std::vector<std::uint32_t>& atoms) const {
        return std::none_of(atoms.begin(), atoms.end(), [&](std::uint32_t atom) { return bad_[atom] != 0; });
    }

    // A value whose atom only some choice rules make free is possible only
    // in the worlds where one of their bodies holds, as in the solver's
    // models: the group's constraint.
    std::uint32_t constraint(std::uint32_t g) {
        if (constraint_.size() < groups_.size()) constraint_.resize(groups_.size(), kNone);
        if (constraint_[g] != kNone) return constraint_[g];
        std::vector<std::uint32_t> conditions;
        const Group& group = groups_[g];
        for (std::uint32_t v = 0; v < group.atoms.size(); ++v) {
            const std::uint32_t atom = group.atoms[v];
            if (atom == kNone) continue;
            std::vector<std::uint32_t> allowed;
            for (std::uint32_t r : choice_rules_[atom]) allowed.push_back(body_function(program_.rules[r]));
            allowed.push_back(negate_formula(diagram_formula(diagrams_.literal(group.level, v))));
            conditions.push_back(combine(Kind::kOr, std::move(allowed)));
        }
        constraint_[g] = combine(Kind::kAnd, std::move(conditions));
        return constraint_[g];
    }

    std::uint32_t target_function(std::uint32_t atom, const std::vector<std::uint32_t>& groups) {
        std::vector<std::uint32_t> parts{function_[atom]};
        for (std::uint32_t g : groups) parts.push_back(constraint(g));
        return combine(Kind::kAnd, std::move(parts));
    }

    // ---- formulas: diagrams, and products and sums of independent parts ----

    // Id of the formula of a diagram node; FALSE and TRUE keep their ids.
    std::uint32_t diagram_formula(std::uint32_t node) {
        if (node <= Diagrams::kTrue) return node;
        auto [it, fresh] = formula_of_node_.try_emplace(node, static_cast<std::uint32_t>(formulas_.size()));
        if (fresh) {
            Formula& f = formulas_.emplace_back();
            f.kind = Kind::kDiagram;
            f.node = f.diagram = node;
        }
        return it->second;
    }

    // The conjunction (disjunction) of `operands`.  Operands of the same
    // kind are flattened into their parts; parts that read a common group
    // are merged (`merge`), so the parts left read pairwise disjoint groups
    // and the result keeps their structure.
    std::uint32_t combine(Kind kind, const std::vector<std::uint32_t>& operands) {
        const std::uint32_t absorbing = kind == Kind::kOr ? kTrueFormula : kFalseFormula;
        const std::uint32_t neutral = absorbing ^ 1u;
        std::vector<std::uint32_t> parts;
        if (const std::uint32_t constant = gather(kind, operands, parts); constant != kNone) return constant;
        if (parts.size() == 1) return parts[0];
        std::vector<std::uint32_t> independent;
        for (const std::vector<std::uint32_t>& component : components(parts)) {
            const std::uint32_t part = component.size() == 1 ? component[0] : merge(kind, component);
            if (part == absorbing) return absorbing;
            if (part != neutral) independent.push_back(part);
        }
        if (independent.empty()) return neutral;
        if (independent.size() == 1) return independent[0];
        // By first group: the order of the parts' groups, so neighbouring
        // parts of the emitted tree read neighbouring groups.
        std::sort(independent.begin(), independent.end(), [&](std::uint32_t a, std::uint32_t b) {
            return lists_.head(formula_support(a)) < lists_.head(formula_support(b));
        });
        independent.push_back(static_cast<std::uint32_t>(kind));
        return intern(kind, std::move(independent));
    }

    // The operands' parts, flattened, sorted and each once, in `parts`; the
    // constant result instead when an operand absorbs the rest or nothing
    // but neutral operands is left, kNone otherwise.
    std::uint32_t gather(Kind kind, const std::vector<std::uint32_t>& operands, std::vector<std::uint32_t>& parts) {
        const std::uint32_t absorbing = kind == Kind::kOr ? kTrueFormula : kFalseFormula;
        for (std::uint32_t op : operands) {
            if (op == absorbing) return absorbing;
            if (op == (absorbing ^ 1u)) continue;
            // A large operand of the same kind stays one part: flattening it
            // into every formula built on top of it (a long chain of derived
            // atoms) would copy it again at every step.
            constexpr std::size_t kFlattenParts = 64;
            if (formulas_[op].kind == kind && formulas_[op].parts.size() <= kFlattenParts) {
                parts.insert(parts.end(), formulas_[op].parts.begin(), formulas_[op].parts.end());
            } else {
                parts.push_back(op);
            }
        }
        std::sort(parts.begin(), parts.end());
        parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
        return parts.empty() ? absorbing ^ 1u : kNone;
    }

    // The parts grouped into components linked by shared groups (union-find).
    std::vector<std::vector<std::uint32_t>> components(const std::vector<std::uint32_t>& parts) {
        if (in_separate_ranges(parts)) {
            std::vector<std::vector<std::uint32_t>> alone;
            for (std::uint32_t part : parts) alone.push_back({part});
            return alone;
        }
        std::vector<std::uint32_t> root(parts.size());
        for (std::uint32_t i = 0; i < root.size(); ++i) root[i] = i;
        auto find = [&](std::uint32_t i) {
            while (root[i] != i) i = root[i] = root[root[i]];
            return i;
        };
        ++owner_round_;
        for (std::uint32_t i = 0; i < parts.size(); ++i) {
            for (std::uint32_t list = formula_support(parts[i]); list != 0; list = lists_.tail(list)) {
                const std::uint32_t level = lists_.head(list);
                if (level >= owner_.size()) owner_.resize(level + 1, {0, 0});
                if (owner_[level].first == owner_round_) {
                    root[find(i)] = find(owner_[level].second);
                } else {
                    owner_[level] = {owner_round_, i};
                }
            }
        }
        std::vector<std::vector<std::uint32_t>> members(parts.size());
        for (std::uint32_t i = 0; i < parts.size(); ++i) members[find(i)].push_back(parts[i]);
        members.erase(std::remove_if(members.begin(), members.end(), [](const auto& m) { return m.empty(); }),
                      members.end());
        return members;
    }

    // Whether the parts, by first group, each read only groups before the
    // next part's first one: then they are apart without a look at every
    // group they read.
    bool in_separate_ranges(std::vector<std::uint32_t> parts) {
        std::sort(parts.begin(), parts.end(), [&](std::uint32_t a, std::uint32_t b) {
            return lists_.head(formula_support(a)) < lists_.head(formula_support(b));
        });
        for (std::size_t i = 1; i < parts.size(); ++i)
            if (lists_.last(formula_support(parts[i - 1])) >= lists_.head(formula_support(parts[i]))) return false;
        return true;
    }

    // Parts linked by shared groups, combined.  When one group is read by
    // all of them (a condition shared by many clauses; the first such group)
    // and fixing it to each of its values leaves the parts apart, the result
    // decides that group first and keeps the parts apart below it; otherwise
    // it is the diagram of the combination.
    std::uint32_t merge(Kind kind, const std::vector<std::uint32_t>& component) {
        std::unordered_map<std::uint32_t, std::uint32_t> readers;
        std::uint32_t shared = kNone, most = 0;
        for (std::uint32_t part : component)
            for (std::uint32_t list = formula_support(part); list != 0; list = lists_.tail(list)) {
                const std::uint32_t level = lists_.head(list), count = ++readers[level];
                if (count > most || (count == most && level < shared)) {
                    shared = level;
                    most = count;
                }
            }
        const std::uint32_t arity = diagrams_.arity(shared);
        std::vector<std::vector<std::uint32_t>> fixed(arity);
        bool apart = most == component.size();
        for (std::uint32_t v = 0; v < arity && apart; ++v) {
            for (std::uint32_t part : component) fixed[v].push_back(restrict(part, shared, v));
            std::vector<std::uint32_t> parts;
            apart = gather(kind, fixed[v], parts) != kNone || parts.size() == 1 || components(parts).size() > 1;
        }
        if (!apart) {
            std::vector<std::uint32_t> nodes;
            for (std::uint32_t part : component) nodes.push_back(diagram_of(part));
            return diagram_formula(fold(kind, std::move(nodes)));
        }
        std::vector<std::uint32_t> children(arity);
        for (std::uint32_t v = 0; v < arity; ++v) children[v] = combine(kind, fixed[v]);
        return decision(shared, std::move(children));
    }

    // The decision on the group at `level` with these formulas per value.
    std::uint32_t decision(std::uint32_t level, std::vector<std::uint32_t> children) {
        if (std::all_of(children.begin(), children.end(), [&](std::uint32_t c) { return c == children[0]; }))
            return children[0];
        children.push_back(level);
        children.push_back(static_cast<std::uint32_t>(Kind::kDecision));
        return intern(Kind::kDecision, std::move(children));
    }

    // Whether a formula reads the group at `level`.
    bool reads(std::uint32_t f, std::uint32_t level) {
        std::uint32_t list = formula_support(f);
        while (list != 0 && lists_.head(list) < level) list = lists_.tail(list);
        return list != 0 && lists_.head(list) == level;
    }

    // The formula with the group at `level` fixed to `value`.
    std::uint32_t restrict(std::uint32_t f, std::uint32_t level, std::uint32_t value) {
        if (!reads(f, level)) return f;
        check_depth();
        const auto key = std::make_tuple(f, level, value);
        if (auto known = restricted_.find(key); known != restricted_.end()) return known->second;
        const Kind kind = formulas_[f].kind;
        std::vector<std::uint32_t> parts = formulas_[f].parts;
        std::uint32_t result;
        if (kind == Kind::kDiagram) {
            result = diagram_formula(diagrams_.restrict(formulas_[f].node, level, value));
        } else if (kind == Kind::kDecision && formulas_[f].node == level) {
            result = parts[value];
        } else if (kind == Kind::kDecision) {
            for (std::uint32_t& child : parts) child = restrict(child, level, value);
            result = decision(formulas_[f].node, std::move(parts));
        } else {
            for (std::uint32_t& part : parts) part = restrict(part, level, value);
            result = combine(kind, parts);
        }
        restricted_.emplace(key, result);
        return result;
    }

    // The formula of this kind with this key: the parts (kAnd, kOr) or the
    // formula per value and the level (kDecision), followed by the kind.
    std::uint32_t intern(Kind kind, std::vector<std::uint32_t> key) {
        auto [it, fresh] = compound_ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(formulas_.size()));
        if (fresh) {
            Formula& f = formulas_.emplace_back();
            f.kind = kind;
            const auto& k = it->first;
            if (kind == Kind::kDecision) {
                f.parts.assign(k.begin(), k.end() - 2);
                f.node = k[k.size() - 2];
            } else {
                f.parts.assign(k.begin(), k.end() - 1);
            }
        }
        return it->second;
    }

    // Conjunction (disjunction) of diagrams, deepest first: each operand then
    // lies above what is combined so far and the operation touches only its
    // top (a long disjunction stays linear).
    std::uint32_t fold(Kind kind, std::vector<std::uint32_t> nodes) {
        std::sort(nodes.begin(), nodes.end(), [&](std::uint32_t a, std::uint32_t b) {
            return diagrams_.level(a) > diagrams_.level(b);  // terminals, at level kNone, first
        });
        std::uint32_t result = kind == Kind::kOr ? Diagrams::kFalse : Diagrams::kTrue;
        for (std::uint32_t node : nodes)
            result = kind == Kind::kOr ? diagrams_.disjoin(node, result) : diagrams_.conjoin(node, result);
        return result;
    }

    // The diagram of a formula, built once when first asked for.
    std::uint32_t diagram_of(std::uint32_t f) {
        check_depth();
        if (formulas_[f].diagram != kNone) return formulas_[f].diagram;
        std::vector<std::uint32_t> nodes;
        for (std::uint32_t part : formulas_[f].parts) nodes.push_back(diagram_of(part));
        std::uint32_t node;
        if (formulas_[f].kind == Kind::kDecision) {
            // The sum over the values of (the group takes it) and its formula;
            // the formulas may read groups above the decided one.
            const std::uint32_t level = formulas_[f].node;
            node = Diagrams::kFalse;
            for (std::uint32_t v = 0; v < nodes.size(); ++v)
                node = diagrams_.disjoin(diagrams_.conjoin(diagrams_.literal(level, v), nodes[v]), node);
        } else {
            node = fold(formulas_[f].kind, std::move(nodes));
        }
        formulas_[f].diagram = node;
        return node;
    }

    // Negation swaps products and sums over the negated parts, which read
    // the same groups in the same order; a decision negates its formulas.
    std::uint32_t negate_formula(std::uint32_t f) {
        check_depth();
        if (f <= kTrueFormula) return f ^ 1u;
        if (formulas_[f].negation != kNone) return formulas_[f].negation;
        std::uint32_t result;
        if (formulas_[f].kind == Kind::kDiagram) {
            result = diagram_formula(diagrams_.negate(formulas_[f].node));
        } else {
            const Kind kind = formulas_[f].kind;
            const std::uint32_t level = formulas_[f].node;
            std::vector<std::uint32_t> parts = formulas_[f].parts;
            for (std::uint32_t& part : parts) part = negate_formula(part);
            if (kind == Kind::kDecision) {
                result = decision(level, std::move(parts));
            } else {
                const Kind dual = kind == Kind::kAnd ? Kind::kOr : Kind::kAnd;
                parts.push_back(static_cast<std::uint32_t>(dual));
                result = intern(dual, std::move(parts));
            }
        }
        formulas_[f].negation = result;
        formulas_[result].negation = f;
        return result;
    }

    // The sorted levels of the groups a formula reads.
    std::uint32_t formula_support(std::uint32_t f) {
        check_depth();
        Formula& formula = formulas_[f];
        if (formula.kind == Kind::kDiagram) return support(formula.node);
        if (formula.support != kNone) return formula.support;
        std::vector<std::uint32_t> levels;
        if (formula.kind != Kind::kDecision && in_separate_ranges(formula.parts)) {
            // The parts' groups in order of the parts (sorted by first group):
            // the last part's list is the tail, shared, the others go in front.
            std::uint32_t list = formula_support(formula.parts.back());
            for (std::size_t i = formula.parts.size() - 1; i-- > 0;) {
                levels.clear();
                lists_.append_to(formula_support(formulas_[f].parts[i]), levels);
                for (auto it = levels.rbegin(); it != levels.rend(); ++it) list = lists_.cons(*it, list);
            }
            formulas_[f].support = list;
            return list;
        }
        if (formula.kind == Kind::kDecision) levels.push_back(formula.node);
        for (std::uint32_t part : formula.parts) lists_.append_to(formula_support(part), levels);
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
        const std::uint32_t list = lists_.from_sorted(levels);
        formulas_[f].support = list;
        return list;
    }

    // ---- into circuit nodes ----

    std::uint32_t add_node(std::vector<PlanRow> rows) {
        plan_.nodes.push_back(PlanNode{std::move(rows)});
        return static_cast<std::uint32_t>(plan_.nodes.size() - 1);
    }

    // The sorted levels of the groups a node's function reads.
    std::uint32_t support(std::uint32_t node) {
        check_depth();
        if (node <= Diagrams::kTrue) return 0;
        if (auto known = support_.find(node); known != support_.end()) return known->second;
        const std::uint32_t level = diagrams_.level(node);
        const std::uint32_t arity = diagrams_.arity(level);
        std::vector<std::uint32_t> children;
        for (std::uint32_t v = 0; v < arity; ++v) children.push_back(support(diagrams_.child(node, v)));
        // Usually one child's support holds the others' as tails (a chain):
        // then the union is that list, found without walking it.
        const std::uint32_t longest = *std::max_element(
            children.begin(), children.end(), [&](std::uint32_t a, std::uint32_t b) { return lists_.length(a) < lists_.length(b); });
        std::uint32_t list;
        if (std::all_of(children.begin(), children.end(), [&](std::uint32_t c) { return lists_.is_tail(c, longest); })) {
            list = lists_.cons(level, longest);
        } else {
            std::vector<std::uint32_t> levels{level};
            for (std::uint32_t c : children) lists_.append_to(c, levels);
            std::sort(levels.begin(), levels.end());
            levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
            list = lists_.from_sorted(levels);
        }
        support_.emplace(node, list);
        return list;
    }

    // Sum of the leaves of one group: the group left open.
    std::uint32_t smoothing_node(std::uint32_t level) {
        if (auto known = smoothing_.find(level); known != smoothing_.end()) return known->second;
        const Group& group = groups_[group_at_level(level)];
        std::vector<PlanRow> rows(group.leaves.size());
        for (std::size_t v = 0; v < rows.size(); ++v)
            if (group.leaves[v]) rows[v].leaves.push_back(*group.leaves[v]);
        const std::uint32_t node = add_node(std::move(rows));
        smoothing_.emplace(level, node);
        return node;
    }

    // Product of the smoothing nodes of a list of at least two levels; lists
    // sharing a tail share the nodes of that tail.
    std::uint32_t product_node(std::uint32_t list) {
        std::vector<std::uint32_t> pending;
        for (std::uint32_t l = list; !products_.count(l); l = lists_.tail(l)) {
            pending.push_back(l);
            if (lists_.tail(lists_.tail(l)) == 0) break;  // two levels: both are smoothing nodes
        }
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            const std::uint32_t l = *it, rest = lists_.tail(l);
            PlanRow row;
            row.children.push_back(smoothing_node(lists_.head(l)));
            row.children.push_back(lists_.tail(rest) == 0 ? smoothing_node(lists_.head(rest)) : products_.at(rest));
            products_.emplace(l, add_node({std::move(row)}));
        }
        return products_.at(list);
    }

    // Multiplies `row` by every group of `list`.
    void smooth(PlanRow& row, std::uint32_t list) {
        constexpr std::uint32_t kDirect = 3;
        if (lists_.length(list) > kDirect) {
            row.children.push_back(product_node(list));
            return;
        }
        for (; list != 0; list = lists_.tail(list)) row.children.push_back(smoothing_node(lists_.head(list)));
    }

    // The levels of `all` that are neither `skip` (kNone or the first level
    // of `all`) nor in `present`, as a list that shares the tail of `all`
    // once nothing more is present.
    std::uint32_t missing(std::uint32_t all, std::uint32_t present, std::uint32_t skip) {
        if (all != 0 && lists_.head(all) == skip) all = lists_.tail(all);
        std::vector<std::uint32_t> prefix;
        std::uint32_t rest = 0;
        for (std::uint32_t a = all, p = present; a != 0; a = lists_.tail(a)) {
            const std::uint32_t level = lists_.head(a);
            while (p != 0 && lists_.head(p) < level) p = lists_.tail(p);
            if (a == p) break;  // the rest is present
            if (p == 0) {
                rest = a;  // none of the rest is present
                break;
            }
            if (lists_.head(p) != level) prefix.push_back(level);
        }
        for (auto it = prefix.rbegin(); it != prefix.rend(); ++it) rest = lists_.cons(*it, rest);
        return rest;
    }

    // The circuit node of a non-terminal diagram node: the sum over the
    // group's values of leaf ⊗ child, each child smoothed over the groups of
    // this node's support that it skips.  Its value is the sum over the
    // worlds of its support.
    std::uint32_t node_of(std::uint32_t node) {
        check_depth();
        if (auto known = node_of_.find(node); known != node_of_.end()) return known->second;
        const std::uint32_t level = diagrams_.level(node);
        const Group& group = groups_[group_at_level(level)];
        const std::uint32_t all = support(node);
        std::vector<PlanRow> rows;
        for (std::uint32_t v = 0; v < group.leaves.size(); ++v) {
            const std::uint32_t c = diagrams_.child(node, v);
            if (c == Diagrams::kFalse) continue;
            PlanRow row;
            if (group.leaves[v]) row.leaves.push_back(*group.leaves[v]);
            if (c != Diagrams::kTrue) row.children.push_back(node_of(c));
            smooth(row, missing(all, support(c), level));
            rows.push_back(std::move(row));
        }
        const std::uint32_t result = add_node(std::move(rows));
        node_of_.emplace(node, result);
        return result;
    }

    // The target's own node: its formula's node smoothed over the groups of
    // the cone that the formula does not read.
    std::uint32_t diagram_root(std::uint32_t function, const std::vector<std::uint32_t>& groups) {
        if (function == kFalseFormula) return add_node({});
        std::vector<std::uint32_t> cone;
        cone.reserve(groups.size());
        for (std::uint32_t g : groups) cone.push_back(groups_[g].level);
        std::sort(cone.begin(), cone.end());
        PlanRow row;
        if (function != kTrueFormula) row = term(function, Side::kTrue);
        smooth(row, missing(lists_.from_sorted(cone), formula_support(function), kNone));
        return add_node({std::move(row)});
    }

    // A factor of a row standing for one formula over the worlds of its
    // groups: the sum over the worlds where it is true (kTrue), false
    // (kFalse), or over all of them (kAny).  A factor is a few leaves and
    // nodes multiplied in place, or one node.
    enum class Side : std::uint8_t { kTrue, kFalse, kAny };

    PlanRow term(std::uint32_t f, Side side) {
        check_depth();
        const Formula& formula = formulas_[f];
        PlanRow row;
        if (formula.kind == Kind::kDecision) {
            if (side == Side::kAny) {
                smooth(row, formula_support(f));
            } else {
                row.children.push_back(decision_node(side == Side::kTrue ? f : negate_formula(f)));
            }
            return row;
        }
        if (formula.kind != Kind::kDiagram) return range_term(f, 0, static_cast<std::uint32_t>(formula.parts.size()), 1, side);
        const std::uint32_t node = formula.node;
        if (side == Side::kAny) {
            smooth(row, support(node));
            return row;
        }
        const std::uint32_t decided = side == Side::kTrue ? node : diagrams_.negate(node);
        if (decided == Diagrams::kTrue) return row;
        // One value of one group: its leaf alone.
        const std::uint32_t level = diagrams_.level(decided);
        const Group& group = groups_[group_at_level(level)];
        std::uint32_t only = 0, true_values = 0, open_values = 0;
        for (std::uint32_t v = 0; v < group.leaves.size(); ++v) {
            const std::uint32_t c = diagrams_.child(decided, v);
            if (c == Diagrams::kTrue) {
                only = v;
                ++true_values;
            } else if (c != Diagrams::kFalse) {
                ++open_values;
            }
        }
        if (true_values == 1 && open_values == 0) {
            if (group.leaves[only]) row.leaves.push_back(*group.leaves[only]);
        } else {
            row.children.push_back(node_of(decided));
        }
        return row;
    }

    // The factor of the parts [begin, end) of a product or sum, split in
    // halves down to single parts: `heap` numbers the range in that tree.
    // For a sum, the worlds where the left half is true, with any right
    // half, and those where the left half is false and the right half true
    // partition the worlds where the sum is true; the other sides and the
    // product follow the same way.  The factors of one part are evaluated
    // again after a change of its leaves only along one path of the tree.
    PlanRow range_term(std::uint32_t f, std::uint32_t begin, std::uint32_t end, std::uint32_t heap, Side side) {
        check_depth();
        if (end - begin == 1) return term(formulas_[f].parts[begin], side);
        auto& known = ranges_[f];
        if (known.empty()) known.resize(12 * formulas_[f].parts.size());
        const auto slot = static_cast<std::size_t>(heap) * 3 + static_cast<std::size_t>(side) - 3;
        if (known.size() <= slot) known.resize(slot + 1);
        if (known[slot]) return *known[slot];
        const std::uint32_t middle = begin + (end - begin) / 2;
        auto left = [&](Side s) { return range_term(f, begin, middle, 2 * heap, s); };
        auto right = [&](Side s) { return range_term(f, middle, end, 2 * heap + 1, s); };
        // A product (`product` true) is true where both halves are, a sum
        // false where both are; the other side of each is a sum of two.
        const bool product = formulas_[f].kind == Kind::kAnd;
        PlanRow result;
        if (side == Side::kAny) {
            result = multiply(left(Side::kAny), right(Side::kAny));
        } else if ((side == Side::kTrue) == product) {
            result = multiply(left(side), right(side));
        } else {
            const Side both = product ? Side::kTrue : Side::kFalse;  // the side where one half decides
            std::vector<PlanRow> rows;
            // A sum reads the false side of one half only: the other half's
            // when this one's false side costs new nodes and the other's
            // does not (one decision diagram among literals).
            if (!product && costly_negation(f, begin, middle) && !costly_negation(f, middle, end)) {
                rows.push_back(concatenate(left(Side::kAny), right(side)));
                rows.push_back(concatenate(left(side), right(both)));
            } else {
                rows.push_back(concatenate(left(side), right(Side::kAny)));
                rows.push_back(concatenate(left(both), right(side)));
            }
            result.children.push_back(add_node(std::move(rows)));
        }
        known[slot] = result;
        return result;
    }

    // The node of a decision: the sum over the group's values of leaf ⊗ the
    // value's formula, smoothed over the groups of the decision that the
    // formula does not read.
    std::uint32_t decision_node(std::uint32_t f) {
        check_depth();
        if (auto known = decision_nodes_.find(f); known != decision_nodes_.end()) return known->second;
        const std::uint32_t level = formulas_[f].node;
        const std::vector<std::uint32_t> children = formulas_[f].parts;
        const Group& group = groups_[group_at_level(level)];
        std::vector<std::uint32_t> all;
        lists_.append_to(formula_support(f), all);
        std::vector<PlanRow> rows;
        for (std::uint32_t v = 0; v < children.size(); ++v) {
            if (children[v] == kFalseFormula) continue;
            PlanRow row;
            if (group.leaves[v]) row.leaves.push_back(*group.leaves[v]);
            if (children[v] != kTrueFormula) row = concatenate(std::move(row), term(children[v], Side::kTrue));
            std::vector<std::uint32_t> read;
            lists_.append_to(formula_support(children[v]), read);
            std::vector<std::uint32_t> skipped;
            for (std::uint32_t l : all)
                if (l != level && !std::binary_search(read.begin(), read.end(), l)) skipped.push_back(l);
            smooth(row, lists_.from_sorted(skipped));
            rows.push_back(std::move(row));
        }
        const std::uint32_t node = add_node(std::move(rows));
        decision_nodes_.emplace(f, node);
        return node;
    }

    // Whether the false side of a part of [begin, end) needs nodes of its
    // own: the negation of a diagram deeper than one group.
    bool costly_negation(std::uint32_t f, std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t i = begin; i < end; ++i)
            if (costly_negation(formulas_[f].parts[i])) return true;
        return false;
    }

    bool costly_negation(std::uint32_t f) {
        check_depth();
        const Formula& formula = formulas_[f];
        if (formula.kind == Kind::kDiagram) return lists_.length(support(formula.node)) > 1;
        return costly_negation(f, 0, static_cast<std::uint32_t>(formula.parts.size()));
    }

    static PlanRow concatenate(PlanRow a, const PlanRow& b) {
        a.leaves.insert(a.leaves.end(), b.leaves.begin(), b.leaves.end());
        a.children.insert(a.children.end(), b.children.begin(), b.children.end());
        return a;
    }

    // A product of two factors, in place while it stays short.
    PlanRow multiply(const PlanRow& a, const PlanRow& b) {
        constexpr std::size_t kInPlace = 4;
        PlanRow row = concatenate(a, b);
        if (row.leaves.size() + row.children.size() <= kInPlace) return row;
        PlanRow node;
        node.children.push_back(add_node({std::move(row)}));
        return node;
    }

    std::uint32_t group_at_level(std::uint32_t level) const { return group_at_level_[level]; }

    // ---- enumeration where negation runs through a loop ----

    // The stable models of the program restricted to the cone, one row per
    // model over the cone's groups, as the flat compilation counts them.
    std::uint32_t enumerate(std::uint32_t target, const std::vector<std::uint32_t>& atoms,
                            const std::vector<std::uint32_t>& groups) {
        auto name = [](std::uint32_t atom) { return std::string(1, 'a').append(std::to_string(atom)); };
        auto body_text = [&](const asp::GroundRule& rule) {
            std::string text;
            for (std::size_t i = 0; i < rule.body.size(); ++i) {
                text += i == 0 ? " :- " : ", ";
                if (rule.body[i] < 0) text += "not ";
                text += name(static_cast<std::uint32_t>(std::abs(rule.body[i])));
            }
            return text;
        };
        std::string text;
        for (std::uint32_t atom : atoms)
            for (std::uint32_t r : normal_rules_[atom]) text += name(atom) + body_text(program_.rules[r]) + ".\n";
        std::unordered_set<std::uint32_t> written;
        for (std::uint32_t g : groups) {
            const Group& group = groups_[g];
            std::string values;
            for (std::uint32_t atom : group.atoms) {
                if (atom == kNone) continue;
                if (!values.empty()) values += " ; ";
                values += name(atom);
                for (std::uint32_t r : choice_rules_[atom]) {
                    if (!written.insert(r).second) continue;
                    const asp::GroundRule& rule = program_.rules[r];
                    std::string heads;
                    for (std::uint32_t head : rule.heads) heads += (heads.empty() ? "" : " ; ") + name(head);
                    text += "{ " + heads + " }" + body_text(rule) + ".\n";
                }
            }
            if (!group.two_valued) text += ":- not 1 { " + values + " } 1.\n";
        }
        text += ":- not " + name(target) + ".\n";

        const std::vector<std::vector<std::string>> models = asp::solve(text, max_models_);
        std::vector<PlanRow> rows;
        rows.reserve(models.size());
        std::unordered_set<std::uint32_t> holds;
        for (const std::vector<std::string>& literals : models) {
            holds.clear();
            for (const std::string& literal : literals)
                if (!literal.empty() && literal[0] == 'a') holds.insert(static_cast<std::uint32_t>(std::stoul(literal.substr(1))));
            PlanRow& row = rows.emplace_back();
            for (std::uint32_t g : groups) {
                const Group& group = groups_[g];
                std::uint32_t value = 0;
                while (value < group.atoms.size() && !(group.atoms[value] != kNone && holds.count(group.atoms[value])))
                    ++value;
                // A two-valued group whose atom is false takes its second value.
                if (value == group.atoms.size()) value = static_cast<std::uint32_t>(group.atoms.size() - 1);
                if (group.leaves[value]) row.leaves.push_back(*group.leaves[value]);
            }
            std::sort(row.leaves.begin(), row.leaves.end());
            row.leaves.erase(std::unique(row.leaves.begin(), row.leaves.end()), row.leaves.end());
        }
        return add_node(std::move(rows));
    }

    const Model& model_;
    const asp::GroundProgram& program_;
    const LeafIndex& leaves_;
    std::optional<std::uint64_t> max_models_;

    std::vector<std::vector<std::uint32_t>> normal_rules_, choice_rules_;  // rule indices by head atom
    std::unordered_map<std::string, std::uint32_t> atom_of_text_;
    std::vector<char> weight_head_;
    std::vector<Group> groups_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> group_of_;  // atom -> (group, value) or (kNone, 0)

    std::vector<std::uint32_t> atom_stamp_, group_stamp_;
    std::uint32_t stamp_ = 0;

    Diagrams diagrams_;
    std::vector<std::uint32_t> function_;   // atom -> formula, kNone before its component
    std::vector<char> bad_;                 // atom depends on negation through a loop
    std::vector<std::uint32_t> component_;  // atom -> component number
    std::vector<std::uint32_t> constraint_;

    std::vector<Formula> formulas_{Formula{Kind::kDiagram, Diagrams::kFalse, {}, Diagrams::kFalse},
                                   Formula{Kind::kDiagram, Diagrams::kTrue, {}, Diagrams::kTrue}};
    std::unordered_map<std::uint32_t, std::uint32_t> formula_of_node_;
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, PartsHash> compound_ids_;  // parts + kind
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owner_;  // level -> (round, part) while combining
    std::uint32_t owner_round_ = 0;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t> restricted_;  // (formula, level, value)

    Lists lists_;
    Plan plan_;
    std::unordered_map<std::uint32_t, std::vector<std::optional<PlanRow>>> ranges_;  // formula -> factors by range and side
    std::unordered_map<std::uint32_t, std::uint32_t> decision_nodes_;  // decision formula -> its node
    std::unordered_map<std::uint32_t, std::uint32_t> support_, node_of_, smoothing_, products_;
    std::vector<std::uint32_t> group_at_level_;  // level -> group
    std::vector<std::uint32_t> met_;             // groups in the order the cone walks met them

    std::vector<std::uint32_t> target_atoms_;                   // per target, kNone if never derived
    std::vector<std::vector<std::uint32_t>> cone_atoms_, cone_groups_;  // per target
    std::vector<double> cone_seconds_;
    double functions_seconds_ = 0.0, prepare_seconds_ = 0.0;
};

}  // namespace

Plan compile(const Model& model, const asp::GroundProgram& program, const LeafIndex& leaves,
             std::optional<std::uint64_t> max_models,
             const std::function<void(std::size_t target, const TargetReport&)>& progress) {
    // The order that suits the program goes first: the frontier order where
    // atoms depend on each other through cycles, the sweep elsewhere.  Where
    // that took more than a few thousand nodes, the other order is tried
    // too, stopped at half the first one's nodes: it is kept only when its
    // diagrams come out at least twice smaller, and its work stays below
    // about half of the first one's.
    const auto start = std::chrono::steady_clock::now();
    auto best = std::make_unique<Compiler>(model, program, leaves, max_models);
    const Order first = best->recursive() ? Order::kFrontier : Order::kSweep;
    Order order = first;
    best->prepare(first, std::numeric_limits<std::size_t>::max());
    if (const std::size_t limit = best->diagram_nodes() / 2; limit > 2048) {
        auto other = std::make_unique<Compiler>(model, program, leaves, max_models);
        const Order second = first == Order::kSweep ? Order::kFrontier : Order::kSweep;
        if (other->prepare(second, limit)) {
            best = std::move(other);
            order = second;
        }
    }
    const double deciding = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Plan plan = best->emit(deciding - best->prepare_seconds());

    // The frontier cost only estimates a diagram's width, so where the
    // frontier order from a few targets made a circuit of more than a
    // hundred nodes, the order searched from every target is compiled too
    // (stopped where its work passes twice the first one's) and its circuit
    // kept when it has fewer nodes: a smaller circuit also re-evaluates
    // fewer nodes per observation.  Not where a part was enumerated (that
    // would run the solver again), nor past a size where compiling again
    // would cost seconds.
    constexpr std::size_t kWideSearchNodes = 128, kWideSearchWork = std::size_t{1} << 18;
    const bool enumerated =
        std::any_of(plan.reports.begin(), plan.reports.end(), [](const TargetReport& r) { return r.enumerated; });
    if (order == Order::kFrontier && !enumerated && plan.nodes.size() > kWideSearchNodes &&
        best->diagram_nodes() <= kWideSearchWork) {
        const auto wide_start = std::chrono::steady_clock::now();
        const double first_seconds = std::chrono::duration<double>(wide_start - start).count();
        auto wide = std::make_unique<Compiler>(model, program, leaves, max_models);
        bool kept = false;
        if (wide->prepare(Order::kFrontierWide, 2 * best->diagram_nodes(), &best->group_order())) {
            const double wide_deciding =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wide_start).count() - wide->prepare_seconds();
            Plan candidate = wide->emit(wide_deciding);
            if (candidate.nodes.size() < plan.nodes.size()) {
                plan = std::move(candidate);
                kept = true;
            }
        }
        // The seconds of the circuit not kept, spread over the targets.
        const double passed_over =
            kept ? first_seconds : std::chrono::duration<double>(std::chrono::steady_clock::now() - wide_start).count();
        for (TargetReport& report : plan.reports) report.seconds += passed_over / static_cast<double>(plan.reports.size());
    }
    if (progress)
        for (std::size_t t = 0; t < plan.reports.size(); ++t) progress(t, plan.reports[t]);
    return plan;
}

}  // namespace nelvar::factored
