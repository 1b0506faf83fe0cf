// Tests of SVG rendering through Graphviz child processes: the files left
// behind, gvpack's input, missing programs, large and noisy output, leaks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/guarded.h"
#include "circuit/reactive.h"
#include "circuit/render.h"

namespace nelvar {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, which
// the later comparisons then fail on.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes one character past each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Lists only the direct children's names; the sorted set lets tests compare a folder's contents
// regardless of iteration order.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Each entry of /proc/self/fd is one open descriptor of this process. The iterator's own
// descriptor is counted on every call, so before-and-after comparisons still balance.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A light SVG check; the Python tests parse it as XML.
void expect_svg(const std::string& text) {
    EXPECT_NE(text.find("<svg"), std::string::npos);
    EXPECT_EQ(count(text, "<svg"), 1u);
    // The "<svg" count above already guarantees one root element; this finds its closing tag.
    const std::size_t end = text.rfind("</svg>");
    ASSERT_NE(end, std::string::npos);
    // end + 6 skips the six characters of "</svg>", so only spaces and newlines may trail the
    // document.
    EXPECT_EQ(text.find_first_not_of(" \n", end + 6), std::string::npos);
}

// The full path of `program` on the current PATH, found before a test
// replaces PATH.
std::string locate(const std::string& program) {
    // Without PATH the loop still runs once over an empty entry, which makes the candidate the
    // bare program name, relative to the working folder.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    // Using <= lets an empty last entry, as after a trailing colon, be tried; start reaches size +
    // 1 after the final entry and ends the loop.
    while (start <= dirs.size()) {
        // find returns npos for the last entry; clamping to the size makes it end at the string's
        // end. For "/a:/b" the candidates are "/a/gvpack" and then "/b/gvpack".
        const std::size_t colon = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = colon + 1;
    }
    return {};
}

// Sets PATH for one scope; the destructor restores the old value, or unsets PATH when there was
// none before.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

private:
    std::optional<std::string> old_;
};

void write_script(const fs::path& path, const std::string& body) {
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // owner_all replaces the mode with read, write and execute for the owner only.
    fs::permissions(path, fs::perms::owner_all);
}

class Render : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep each test's folder apart from other tests and
        // concurrent runs.
        root_ = fs::temp_directory_path() /
                ("nelvar_render_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run that ended before TearDown.
        fs::remove_all(root_);
        out_ = root_ / "out";
        bin_ = root_ / "bin";
        fs::create_directories(out_);
        fs::create_directories(bin_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A chain of three nodes: wet's formula under two roots.
    static ReactiveCircuit<LogProb> three_nodes() {
        ReactiveCircuit<LogProb> circuit(1);
        circuit.add_leaf(Vector{0.4}, "rain", 0.0);
        circuit.add_leaf(Vector{0.5}, "sprinkler", 0.0);
        circuit.add_sum_product({{0}, {1}}, "wet");
        // The node returned by the inner add_root is the child of the outer one, stacking a second
        // root on the first.
        circuit.add_root(circuit.add_root(0).first);
        circuit.update_dependencies();
        circuit.full_update();
        return circuit;
    }

    fs::path root_, out_, bin_;
};

TEST_F(Render, ToSvgLeavesTheDotFileOnlyWhenAsked) {
    const ReactiveCircuit<LogProb> circuit = three_nodes();
    // out_ is recreated on each pass so entries() sees only the files this pass produced.
    for (const bool keep_dot : {true, false}) {
        SCOPED_TRACE(keep_dot);
        fs::remove_all(out_);
        fs::create_directories(out_);
        const fs::path svg = out_ / "c.svg";
        to_svg(circuit, svg.string(), keep_dot);

        expect_svg(read_file(svg));
        if (keep_dot) {
            EXPECT_EQ(entries(out_), (std::set<std::string>{"c.svg", "c.svg.dot"}));
            // The kept DOT file is named after the SVG with ".dot" appended and holds exactly the
            // circuit's DOT text.
            EXPECT_EQ(read_file(out_ / "c.svg.dot"), circuit.to_dot_text());
        } else {
            EXPECT_EQ(entries(out_), std::set<std::string>{"c.svg"});
        }
    }
}

TEST_F(Render, CombinedSvgFeedsGvpackOneGraphPerNodePlusTheCircuit) {
    // Found before PATH changes, so the spy script can exec the real gvpack by full path instead
    // of calling itself.
    const std::string gvpack = locate("gvpack");
    ASSERT_FALSE(gvpack.empty()) << "gvpack is not installed";
    // Records the arguments and the input, then hands over to the real gvpack.
    const fs::path spy = root_ / "gvpack_input";
    // The second argument is the file holding gvpack's input, so copying it captures the input
    // before the real program runs.
    write_script(bin_ / "gvpack",
                 "printf '%s\\n' \"$*\" > '" + (root_ / "gvpack_args").string() + "'\n" +
                 "cp \"$2\" '" + spy.string() + "'\n" +
                 "exec '" + gvpack + "' \"$@\"\n");
    const char* old_path = std::getenv("PATH");
    // bin_ comes first in PATH so the spy shadows the installed gvpack.
    ScopedPath path(bin_.string() + ":" + (old_path ? old_path : ""));

    const ReactiveCircuit<LogProb> circuit = three_nodes();
    ASSERT_EQ(circuit.structure.node_count(), 3u);
    const fs::path svg = out_ / "combined.svg";
    to_combined_svg(circuit, svg.string());

    EXPECT_EQ(read_file(root_ / "gvpack_args"), "-u " + svg.string() + "\n");
    const std::string fed = read_file(spy);
    EXPECT_EQ(count(fed, "digraph ReactiveCircuit {"), 1u);
    // One AlgebraicCircuit graph per node: three nodes give three graphs.
    EXPECT_EQ(count(fed, "digraph AlgebraicCircuit {"), 3u);
    // rfind from position 0 is a prefix test: the circuit's own graph comes first in the input.
    EXPECT_EQ(fed.rfind(circuit.to_dot_text(), 0), 0u);
    expect_svg(read_file(svg));
    // No intermediate file survives next to the result.
    EXPECT_EQ(entries(out_), std::set<std::string>{"combined.svg"});
}

TEST_F(Render, ProgramThatCannotStartIsAnInternalErrorThatKeepsTheCircuit) {
    // An empty folder, and one whose programs lack the execute permission.
    const fs::path empty = root_ / "empty";
    fs::create_directories(empty);
    for (const char* name : {"dot", "gvpack"}) {
        std::ofstream(bin_ / name) << "#!/bin/sh\n";
        fs::permissions(bin_ / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    struct Case {
        fs::path folder;
        const char* reason;
    };
    // The text after the colon is the system message for the launch failure: the missing program
    // and the non-executable one give different reasons.
    const Case cases[] = {{empty, "No such file or directory"}, {bin_, "Permission denied"}};

    Guarded<ReactiveCircuit<LogProb>> guarded(three_nodes());
    // Counted once before all attempts; equality afterwards shows failed launches leave no
    // descriptors open.
    const std::size_t descriptors = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        ScopedPath path(c.folder.string());
        for (const bool combined : {false, true}) {
            const fs::path svg = out_ / "c.svg";
            try {
                // Rendering under the lock checks that an InternalError from a failed launch does
                // not poison the guard.
                guarded.with_lock([&](ReactiveCircuit<LogProb>& circuit) {
                    if (combined)
                        to_combined_svg(circuit, svg.string());
                    else
                        to_svg(circuit, svg.string(), false);
                });
                FAIL() << "expected an internal error";
            } catch (const InternalError& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Failed to run graphviz!: ") + c.reason);
                EXPECT_FALSE(e.poisons());
            }
            // The DOT text written before the program was needed stays.
            EXPECT_EQ(read_file(svg).rfind("digraph ReactiveCircuit {", 0), 0u);
        }
    }
    EXPECT_EQ(open_descriptors(), descriptors);

    EXPECT_FALSE(guarded.poisoned());
    guarded.with_lock([](ReactiveCircuit<LogProb>& circuit) {
        // The circuit still updates after the failures: with leaf 0 at 0.9, "wet" becomes 0.9 +
        // 0.5 = 1.4.
        circuit.update_leaf(0, Vector{0.9}, 1.0);
        const ResultMap results = circuit.update();
        ASSERT_EQ(results.count("wet"), 1u);
        EXPECT_NEAR(results.at("wet")[0], 0.9 + 0.5, 1e-12);
    });
}

TEST_F(Render, SvgLargerThanAPipeBufferManyTimesOver) {
    // 40 formulas over 30 leaves, each under a chain of 30 roots: 1240 nodes
    // and 1200 edges, well over 1 MiB of SVG.
    ReactiveCircuit<LogProb> circuit(1);
    for (int i = 0; i < 30; ++i) circuit.add_leaf(Vector{0.5}, "sensor_reading_" + std::to_string(i), 0.0);
    for (std::uint32_t t = 0; t < 40; ++t) {
        // Indices wrap modulo 30; for t = 28 the products are {28, 29, 0} and {1, 2}.
        circuit.add_sum_product({{t % 30, (t + 1) % 30, (t + 2) % 30}, {(t + 3) % 30, (t + 4) % 30}},
                                "/target/" + std::to_string(t));
        // targets() gives the formula's node; each add_root(...).first becomes the child of the
        // next root, 30 deep.
        std::uint32_t top = circuit.targets().at("/target/" + std::to_string(t));
        for (int depth = 0; depth < 30; ++depth) top = circuit.add_root(top).first;
    }

    const std::size_t descriptors = open_descriptors();
    const fs::path svg = out_ / "big.svg";
    to_svg(circuit, svg.string(), false);
    const std::string text = read_file(svg);
    // 1 << 20 is 1 MiB, far beyond a pipe buffer, so the child blocks unless the parent reads
    // while it writes.
    EXPECT_GT(text.size(), std::size_t{1} << 20);
    expect_svg(text);
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(Render, BothOutputStreamsAreDrainedAndStdinIsEmpty) {
    // Reads stdin to its end first, then floods stderr before writing
    // stdout: a parent that reads one pipe at a time would wait forever.
    write_script(bin_ / "dot",
                 "cat > /dev/null\n"
                 "head -c 4194304 /dev/zero >&2\n"
                 "head -c 4194304 /dev/zero | tr '\\000' x\n"
                 "head -c 4194304 /dev/zero >&2\n");
    const char* old_path = std::getenv("PATH");
    ScopedPath path(bin_.string() + ":" + (old_path ? old_path : ""));

    const std::size_t descriptors = open_descriptors();
    const fs::path svg = out_ / "noisy.svg";
    // keep_dot is true here, so the DOT file is also written alongside the SVG.
    to_svg(Render::three_nodes(), svg.string(), true);
    const std::string text = read_file(svg);
    // The SVG holds exactly the 4 MiB of 'x' from stdout; none of the stderr zeros are mixed in.
    EXPECT_EQ(text.size(), 4194304u);
    EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(open_descriptors(), descriptors);
    // Every child has been waited for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(Render, FileErrorsAreOsErrors) {
    const ReactiveCircuit<LogProb> circuit = three_nodes();
    // The "missing" subfolder is never created, so opening the output fails before any program
    // runs.
    const fs::path missing = out_ / "missing";
    for (const bool combined : {false, true}) {
        try {
            if (combined)
                to_combined_svg(circuit, (missing / "c.svg").string());
            else
                to_svg(circuit, (missing / "c.svg").string(), true);
            FAIL() << "expected OsError";
        } catch (const OsError& e) {
            // The OsError carries the errno value and its system message.
            EXPECT_EQ(e.code(), ENOENT);
            EXPECT_STREQ(e.what(), "No such file or directory");
        }
    }
    // A failed open leaves nothing behind in out_.
    EXPECT_TRUE(fs::is_empty(out_));
}

}  // namespace
}  // namespace nelvar
