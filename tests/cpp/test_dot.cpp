// Tests of the DOT export: the reactive-circuit and algebraic-circuit texts
// byte for byte, edge-value formatting per semiring, and the DOT file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "base/error.h"
#include "circuit/reactive.h"
#include "circuit/semiring.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;

// The three fixed opening lines of every reactive-circuit DOT text; each expected text below
// appends its node and edge lines and then the closing "}\n".
constexpr const char* kHeader =
    "digraph ReactiveCircuit {\n"
    "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
    "    edge [color=\"gray25\" penwidth=2];\n";

// Reads in binary so the file bytes compare unchanged with to_dot_text, with no line-ending
// translation.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DotText, EmptyCircuitIsHeaderAndClosingLine) {
    // A circuit with no nodes prints only the header and the closing brace.
    ReactiveCircuit<LogProb> circuit(1);
    EXPECT_EQ(circuit.to_dot_text(), std::string(kHeader) + "}\n");
}

// Leaf 0 is rain, leaf 1 has no token; one node with the row {rain, L1}
// under the target wet.
TEST(DotText, WorkedExample) {
    ReactiveCircuit<LogProb> circuit(1);
    circuit.add_leaf(Vector{0.5}, "rain", 0.0);
    circuit.add_leaf(Vector{0.5}, "", 0.0);
    // This creates node 0. Its reactive label is the sorted targets, a newline, and then the rows.
    // Each factor is a leaf's token, or "L" plus the leaf index when the token is empty. Factors
    // are joined by a middle dot.
    circuit.add_sum_product({{0, 1}}, "wet");

    EXPECT_EQ(circuit.to_dot_text(), std::string(kHeader) +
                                         "    0 [shape=\"box\" style=\"rounded\" label=\"wet\\nrain\u00b7L1\"];\n"
                                         "}\n");
    // The algebraic text ignores tokens and names every leaf L<index>. The rows sit inside the
    // record braces.
    EXPECT_EQ(circuit.structure.node(0).to_dot_text(),
              "digraph AlgebraicCircuit {\n"
              "  node [shape=record];\n"
              "  matrix [label=\"{L0\u00b7L1}\" shape=record];\n"
              "}\n");
}

// Several rows, a memory column, two targets on one node (sorted in the
// label), and an edge that carries the child's evaluated value.
TEST(DotText, RowsMemoryColumnsTargetsAndEdgeValues) {
    ReactiveCircuit<LogProb> circuit(1);
    circuit.add_leaf(Vector{0.5}, "rain", 0.0);
    circuit.add_leaf(Vector{0.5}, "", 0.0);
    circuit.add_leaf(Vector{0.5}, "sprinkler", 0.0);
    circuit.add_sum_product({{0, 1}, {2}}, "wet");
    // Going by the expected text, the new root is node 1. Its first row is M0, the memory for the
    // edge to node 0. The target "wet" now shows on the root, and node 0 shows no target, so its
    // label has no newline prefix.
    const auto [root, edge] = circuit.add_root(0);
    circuit.set_target("alarm", root);
    AlgebraicCircuit& top = circuit.structure.node(root);
    // Adds the second row M0·sprinkler to the root, so the root has two rows, both reading the
    // same edge memory.
    top.push_minterm({top.create_memory(edge), top.ensure_leaf(2)});

    // Before any update, the LogProb edge value prints as 0.00.
    const std::string before = circuit.to_dot_text();
    EXPECT_EQ(before, std::string(kHeader) +
                          "    0 [shape=\"box\" style=\"rounded\" label=\"rain\u00b7L1 + sprinkler\"];\n"
                          "    1 [shape=\"box\" style=\"rounded\" label=\"alarm, wet\\nM0 + M0\u00b7sprinkler\"];\n"
                          "    1 -> 0 [label=\"M0=0.00\" decorate=\"true\"];\n"
                          "}\n");
    EXPECT_EQ(top.to_dot_text(),
              "digraph AlgebraicCircuit {\n"
              "  node [shape=record];\n"
              "  matrix [label=\"{M0 | M0\u00b7L2}\" shape=record];\n"
              "}\n");

    // 0.5 * 0.5 + 0.5 = 0.75 flows into the edge.
    circuit.full_update();
    // Only the edge line is checked, because the node labels are unchanged. The value is printed
    // with two decimals.
    EXPECT_NE(circuit.to_dot_text().find("    1 -> 0 [label=\"M0=0.75\" decorate=\"true\"];\n"), std::string::npos);
}

TEST(DotText, NodeWithoutRowsHasEmptyLabels) {
    ReactiveCircuit<Fuzzy> circuit(1);
    // The node is added through the structure with no rows. Its label is then just the target and
    // a newline, and its record is "{}".
    const std::uint32_t n = circuit.structure.add_node(AlgebraicCircuit(1));
    circuit.set_target("t", n);
    EXPECT_EQ(circuit.to_dot_text(),
              std::string(kHeader) + "    0 [shape=\"box\" style=\"rounded\" label=\"t\\n\"];\n}\n");
    EXPECT_EQ(circuit.structure.node(n).to_dot_text(),
              "digraph AlgebraicCircuit {\n  node [shape=record];\n  matrix [label=\"{}\" shape=record];\n}\n");
}

TEST(DotText, VacantIndicesLeaveGaps) {
    ReactiveCircuit<Fuzzy> circuit(1);
    auto& g = circuit.structure;
    const std::uint32_t a = g.add_node(AlgebraicCircuit(1));
    const std::uint32_t b = g.add_node(AlgebraicCircuit(1));
    const std::uint32_t c = g.add_node(AlgebraicCircuit(1));
    g.add_edge(b, a, Vector{0.1});  // edge 0, removed with b
    g.add_edge(c, b, Vector{0.2});  // edge 1, removed with b
    g.add_edge(c, a, Vector{0.3});  // edge 2
    // Removing b also drops edges 0 and 1. Nodes keep their indices, so the text skips 1. The
    // remaining edge is labelled M2 after its edge index, and its Fuzzy value 0.3 prints unchanged
    // as 0.30.
    g.remove_node(b);

    EXPECT_EQ(circuit.to_dot_text(), std::string(kHeader) +
                                         "    0 [shape=\"box\" style=\"rounded\" label=\"\"];\n"
                                         "    2 [shape=\"box\" style=\"rounded\" label=\"\"];\n"
                                         "    2 -> 0 [label=\"M2=0.30\" decorate=\"true\"];\n"
                                         "}\n");
}

// The edge line of a two-node circuit in semiring S whose edge stores `stored`.
template <class S>
std::string edge_line(double stored) {
    // CriticalExplanation circuits get a value size of 4 and the other semirings 1. Every slot of
    // the edge vector holds `stored`.
    ReactiveCircuit<S> circuit(S::kind == SemiringKind::CriticalExplanation ? 4 : 1);
    const std::uint32_t child = circuit.structure.add_node(AlgebraicCircuit(circuit.value_size));
    const std::uint32_t parent = circuit.structure.add_node(AlgebraicCircuit(circuit.value_size));
    circuit.structure.add_edge(parent, child, Vector(circuit.value_size, stored));
    const std::string text = circuit.to_dot_text();
    const std::size_t start = text.find("    1 -> 0");
    // If the edge line is missing, the whole text is returned so that the failure message shows
    // it. Otherwise the line is cut out up to and including its newline.
    return start == std::string::npos ? text : text.substr(start, text.find('\n', start) + 1 - start);
}

// LogProb, MaxProduct and CriticalExplanation print exp of the stored value: log 0.5 gives 0.50,
// 0.0 gives 1.00, and -inf gives 0.00. Fuzzy, Boolean and ProbGradient print the stored value as
// it is, so log 0.5 gives -0.69.
TEST(DotText, EdgeValueFormatting) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* semiring;
        std::string (*line)(double);
        double stored;
        const char* shown;
    };
    const Case cases[] = {
        {"LogProb", edge_line<LogProb>, std::log(0.5), "0.50"},
        {"MaxProduct", edge_line<MaxProduct>, 0.0, "1.00"},
        {"CriticalExplanation", edge_line<CriticalExplanation>, std::log(0.25), "0.25"},
        {"Fuzzy", edge_line<Fuzzy>, std::log(0.5), "-0.69"},
        {"Boolean", edge_line<Boolean>, 1.0, "1.00"},
        {"LogProb", edge_line<LogProb>, -kInf, "0.00"},
        {"LogProb", edge_line<LogProb>, kInf, "inf"},
        {"LogProb", edge_line<LogProb>, kNaN, "NaN"},
        {"Fuzzy", edge_line<Fuzzy>, -kInf, "-inf"},
        {"Fuzzy", edge_line<Fuzzy>, 1234.5, "1234.50"},
        // Ties go to even on the exact binary value: 0.125 and 0.375 are
        // exact ties; 0.005 and 2.675 lie just above and below theirs.
        {"ProbGradient", edge_line<ProbGradient>, 0.125, "0.12"},
        {"ProbGradient", edge_line<ProbGradient>, 0.375, "0.38"},
        {"ProbGradient", edge_line<ProbGradient>, 0.005, "0.01"},
        {"ProbGradient", edge_line<ProbGradient>, 2.675, "2.67"},
    };
    for (const Case& c : cases) {
        // std::to_string prints six decimals, enough to tell the rows apart in a failure.
        SCOPED_TRACE(std::string(c.semiring) + " " + std::to_string(c.stored));
        EXPECT_EQ(c.line(c.stored),
                  std::string("    1 -> 0 [label=\"M0=") + c.shown + "\" decorate=\"true\"];\n");
    }
}

TEST(DotText, BrokenInvariantsAreInternalErrors) {
    AlgebraicCircuit lone(1);
    lone.ensure_leaf(0);
    // The row is pushed straight into minterms, bypassing ensure_leaf. Index 3 is never made by
    // ensure_leaf, and printing it must throw.
    lone.minterms.push_back({3});
    EXPECT_THROW(lone.to_dot_text(), InternalError);

    ReactiveCircuit<LogProb> bad_row(1);
    bad_row.add_leaf(Vector{0.5}, "a", 0.0);
    bad_row.add_sum_product({{0}}, "t");
    // The same bad row inside a reactive circuit also makes the whole reactive text throw.
    bad_row.structure.node(0).minterms.push_back({7});
    EXPECT_THROW(bad_row.to_dot_text(), InternalError);

    ReactiveCircuit<LogProb> empty_edge(1);
    const std::uint32_t a = empty_edge.structure.add_node(AlgebraicCircuit(1));
    const std::uint32_t b = empty_edge.structure.add_node(AlgebraicCircuit(1));
    // An edge with an empty value vector has no value to print.
    empty_edge.structure.add_edge(b, a, Vector{});
    EXPECT_THROW(empty_edge.to_dot_text(), InternalError);
}

class DotFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name holds the process id and the test name, so concurrent runs and the
        // two tests never share a folder.
        dir_ = fs::temp_directory_path() /
               ("nelvar_dot_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left behind by an earlier run that did not reach TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(DotFile, WritesTheTextTruncatingAndWithUmaskedMode) {
    ReactiveCircuit<LogProb> circuit(1);
    circuit.add_leaf(Vector{0.5}, "rain", 0.0);
    circuit.add_sum_product({{0}}, "wet");

    const fs::path fresh = dir_ / "fresh.dot";
    // With mask 027, a file created with mode 0666 ends up 0640, which the stat check expects. The
    // old mask is restored at once so later file creation is unaffected.
    const mode_t old_mask = ::umask(027);
    circuit.to_dot(fresh.string());
    ::umask(old_mask);
    EXPECT_EQ(read_file(fresh), circuit.to_dot_text());
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    const fs::path existing = dir_ / "existing.dot";
    // The 10000 bytes are longer than the DOT text, so equal contents afterwards prove the file
    // was truncated.
    std::ofstream(existing) << std::string(10000, 'x');
    circuit.to_dot(existing.string());
    EXPECT_EQ(read_file(existing), circuit.to_dot_text());
}

TEST_F(DotFile, MissingDirectoryIsAnOsErrorAndCreatesNothing) {
    ReactiveCircuit<LogProb> circuit(1);
    const fs::path missing = dir_ / "no_such_dir";
    try {
        circuit.to_dot((missing / "c.dot").string());
        FAIL() << "expected OsError";
    } catch (const OsError& e) {
        // The OsError carries errno ENOENT, and its message is the system text for that code.
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    // Neither the missing directory nor any stray file in dir_ may be created.
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace nelvar
