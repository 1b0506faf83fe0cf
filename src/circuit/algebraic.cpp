// Nelvar algebraic circuit: building rows over leaf and memory columns, and
// the cutting operations the structural rewrites rely on.
#include "circuit/algebraic.h"

#include <algorithm>

#include "base/error.h"

namespace nelvar {

namespace {

// Builds the message by replacing the first "{}" in kColumnPositionMessage with the position and
// hands it to fail; the function is declared noreturn, so callers need no path after it.
[[noreturn]] void position_out_of_range(std::uint32_t position) {
    std::string msg = kColumnPositionMessage;
    fail(msg.replace(msg.find("{}"), 2, std::to_string(position)));
}

// Rows are short; insertion sort beats a general sort there and gives the
// same order.
void sort_row(Row& row) {
    // Rows of up to 20 entries use insertion sort. The entries are plain integers, so either
    // branch gives the same ascending row.
    if (row.size() <= 20) {
        for (std::size_t i = 1; i < row.size(); ++i) {
            const std::uint32_t v = row[i];
            std::size_t j = i;
            for (; j > 0 && row[j - 1] > v; --j) row[j] = row[j - 1];
            row[j] = v;
        }
    } else {
        std::sort(row.begin(), row.end());
    }
}

}  // namespace

// try_emplace records the next free position only when the leaf has no column yet, and the push
// that follows makes that position real. A repeated leaf gets its existing position back, so no
// two columns are equal. For example, with 3 columns a new leaf 7 gets position 3.
std::uint32_t AlgebraicCircuit::ensure_leaf(std::uint32_t leaf_index) {
    auto [it, inserted] = leaf_columns.try_emplace(leaf_index, static_cast<std::uint32_t>(columns.size()));
    if (inserted) columns.push_back(Column::leaf(leaf_index));
    return it->second;
}

// An edge that already has a column returns its existing position; no second column is made.
std::uint32_t AlgebraicCircuit::create_memory(std::uint32_t edge_index) {
    auto [it, inserted] = memory_columns.try_emplace(edge_index, static_cast<std::uint32_t>(columns.size()));
    if (inserted) columns.push_back(Column::memory(edge_index));
    return it->second;
}

// The column is rewritten in place, so every row holding `position` now reads the new edge.
// Erasing before inserting means old == new still leaves the entry mapped.
void AlgebraicCircuit::remap_memory(std::uint32_t position, std::uint32_t old_edge_index,
                                    std::uint32_t new_edge_index) {
    if (position >= columns.size()) position_out_of_range(position);
    columns[position] = Column::memory(new_edge_index);
    memory_columns.erase(old_edge_index);
    memory_columns[new_edge_index] = position;
}

// Sorting and removing duplicates keep the row invariant: a product {2, 5, 2} is stored as {2, 5}.
// Returns the index of the new row.
std::size_t AlgebraicCircuit::push_minterm(Row row) {
    sort_row(row);
    row.erase(std::unique(row.begin(), row.end()), row.end());
    minterms.push_back(std::move(row));
    return minterms.size() - 1;
}

// Each product becomes one row, with its leaf indices turned into column positions and new leaves
// given columns. An empty product gives an empty row.
void AlgebraicCircuit::add_sum_product(const SumProduct& products) {
    for (const auto& product : products) {
        Row row;
        row.reserve(product.size());
        for (std::uint32_t leaf : product) row.push_back(ensure_leaf(leaf));
        push_minterm(std::move(row));
    }
}

void AlgebraicCircuit::remove_col_inner(std::uint32_t position) { remove_cols_inner({position}); }

void AlgebraicCircuit::remove_cols_inner(const std::vector<std::uint32_t>& positions) {
    // One pass over the rows whatever the number of columns removed: each
    // kept position maps to its new one, each removed one to kGone.
    constexpr std::uint32_t kGone = 0xFFFFFFFFu;
    // Every position is checked before anything changes, so a failing call leaves the circuit
    // untouched. A position listed twice is simply marked twice.
    std::vector<std::uint32_t> moved(columns.size(), 0);
    for (std::uint32_t position : positions) {
        if (position >= columns.size()) position_out_of_range(position);
        moved[position] = kGone;
    }
    std::uint32_t next = 0;
    // Kept columns slide down in order. With 5 columns and {1, 3} removed, `moved` is [0, gone, 1,
    // gone, 2].
    for (std::uint32_t p = 0; p < columns.size(); ++p) {
        if (moved[p] == kGone) {
            const Column removed = columns[p];
            (removed.is_leaf() ? leaf_columns : memory_columns).erase(removed.index);
            continue;
        }
        moved[p] = next;
        columns[next++] = columns[p];
    }
    columns.resize(next);
    // The mapping keeps the order of the kept positions, so rows stay ascending. A row made only
    // of removed columns becomes empty.
    for (Row& row : minterms) {
        std::size_t kept = 0;
        for (std::uint32_t p : row)
            if (moved[p] != kGone) row[kept++] = moved[p];
        row.resize(kept);
    }
    // Map entries of removed columns were erased above, so each remaining p is a kept position.
    for (auto* map : {&leaf_columns, &memory_columns})
        for (auto& [index, p] : *map) p = moved[p];
}

// Rows are scanned in order, so the indices come out ascending.
std::vector<std::size_t> AlgebraicCircuit::minterms_containing_col(std::uint32_t position) const {
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < minterms.size(); ++r)
        if (std::find(minterms[r].begin(), minterms[r].end(), position) != minterms[r].end()) rows.push_back(r);
    return rows;
}

std::pair<std::optional<AlgebraicCircuit>, std::optional<AlgebraicCircuit>> AlgebraicCircuit::split(
    std::uint32_t leaf_index) const {
    auto it = leaf_columns.find(leaf_index);
    if (it == leaf_columns.end()) return {std::nullopt, std::nullopt};
    const std::uint32_t k = it->second;
    // Each row goes to exactly one side. A side with no rows comes back empty, because sub_circuit
    // gives none for no rows.
    std::vector<std::size_t> with, without;
    for (std::size_t r = 0; r < minterms.size(); ++r) {
        const Row& row = minterms[r];
        (std::find(row.begin(), row.end(), k) != row.end() ? with : without).push_back(r);
    }
    return {sub_circuit(with), sub_circuit(without)};
}

std::optional<AlgebraicCircuit> AlgebraicCircuit::sub_circuit(const std::vector<std::size_t>& rows) const {
    // No rows gives none, not a circuit that evaluates to zero.
    if (rows.empty()) return std::nullopt;
    // Sorting the used positions keeps the old column order and drops columns no chosen row uses.
    // For example, rows {1, 4} and {1, 6} give [1, 4, 6], which become positions 0, 1 and 2.
    std::vector<std::uint32_t> used;
    for (std::size_t r : rows) {
        if (r >= minterms.size()) {
            std::string msg = kRowIndexMessage;
            fail(msg.replace(msg.find("{}"), 2, std::to_string(r)));
        }
        used.insert(used.end(), minterms[r].begin(), minterms[r].end());
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());

    AlgebraicCircuit out(value_size);
    std::unordered_map<std::uint32_t, std::uint32_t> new_position;
    for (std::uint32_t old : used) {
        if (old >= columns.size()) position_out_of_range(old);
        const Column c = columns[old];
        const auto p = static_cast<std::uint32_t>(out.columns.size());
        out.columns.push_back(c);
        (c.is_leaf() ? out.leaf_columns : out.memory_columns)[c.index] = p;
        new_position[old] = p;
    }
    out.minterms.reserve(rows.size());
    // The remapping keeps rows ascending. A row index listed twice gives two copies of that row.
    for (std::size_t r : rows) {
        Row row;
        row.reserve(minterms[r].size());
        for (std::uint32_t p : minterms[r]) row.push_back(new_position[p]);
        out.minterms.push_back(std::move(row));
    }
    return out;
}

}  // namespace nelvar
