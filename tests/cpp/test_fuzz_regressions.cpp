// Regression tests from fuzzing model texts: every corpus input through the
// fuzz pipeline, the inputs that failed, and generated extremes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "circuit/semiring.h"
#include "fuzz_model.h"
#include "model/nelvar.h"

namespace nelvar {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Nelvar<LogProb> compile(const std::string& text) { return Nelvar<LogProb>::compile(text, 1, false, 8, 1e-3); }

std::vector<std::string> leaf_names(Nelvar<LogProb>& model) {
    auto circuit = model.manager.circuit->lock();
    std::vector<std::string> names;
    for (const auto& leaf : circuit->leafs) names.push_back(leaf.name);
    return names;
}

double full_update_of(Nelvar<LogProb>& model, const std::string& target) {
    auto circuit = model.manager.circuit->lock();
    auto results = circuit->full_update();
    EXPECT_EQ(results.count(target), 1u) << target;
    return results.count(target) ? results.at(target)[0] : -1.0;
}

// The seeds and every input the fuzzer ever failed on live in one folder;
// each must go through the pipeline without a fault (a fault aborts).
TEST(FuzzRegressions, CorpusInputsRunClean) {
    const auto corpus = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz_corpus";
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().string());
        fuzz::run_model_text(read_file(entry.path()));
        ++inputs;
    }
    EXPECT_GE(inputs, 10u);
}

// Found by the fuzzer (corpus: unicode.nel): bytes that are not UTF-8 made the
// pattern engine fail.  They are a model error raised while parsing, before
// any leaf or reader exists, naming the line and column of the first bad byte.
TEST(FuzzRegressions, TextThatIsNotUtf8IsRefusedWhileParsing) {
    const std::pair<const char*, std::size_t> broken[] = {
        {"a\xff <- source(\"/a\", Probability).", 2},  // a byte that never occurs in UTF-8
        {"a <- source(\"/a\", Probability).\nb if \xc3(.", 6},  // a lead byte without its continuation
        {"a <- source(\"/a\", Probability).\n\xed\xa0\x80 if a.", 1},  // an encoded surrogate
        {"a <- source(\"/a\", Probability).\nb if \xc3\xa9\xc0\xaf.", 7},  // an overlong encoding after an é
        {"a <- source(\"/a\", Probability). b if a\x80.", 39},  // a stray continuation byte
    };
    for (const auto& [text, column] : broken) {
        SCOPED_TRACE(text);
        try {
            compile(text);
            ADD_FAILURE() << "compiled";
        } catch (const ModelError& error) {
            const Diagnostic& problem = error.problems().front();
            EXPECT_NE(problem.message.find("not valid UTF-8"), std::string::npos) << problem.message;
            EXPECT_EQ(problem.where.line, std::string_view(text).find('\n') == std::string_view::npos ? 1u : 2u);
            EXPECT_EQ(problem.where.column, column);
        }
    }
}

TEST(FuzzRegressions, ThousandsOfStatements) {
    // One stable model however many sources: the target needs every one.
    constexpr int kSources = 1000;
    std::string text, body;
    for (int i = 0; i < kSources; ++i) {
        const std::string n = std::to_string(i);
        text += "s" + n + " <- source(\"/s" + n + "\", Probability).\nc" + n + " if s" + n + ".\n";
        body += (i ? ", c" : "c") + n;
    }
    text += "t if " + body + ".\nt -> target(\"/t\").\n";
    Nelvar<LogProb> model = compile(text);
    EXPECT_EQ(leaf_names(model).size(), 2u * kSources);
    EXPECT_DOUBLE_EQ(full_update_of(model, "/t"), 0.0);
}

TEST(FuzzRegressions, VeryLongAtomsAndChannels) {
    const std::string atom(100000, 'a');
    const std::string channel = "/" + std::string(100000, 'c');
    Nelvar<LogProb> model = compile(atom + " <- source(\"" + channel + "\", Probability).\nt if not " + atom +
                                    ".\nt -> target(\"/t\").\n");
    EXPECT_EQ(leaf_names(model), (std::vector<std::string>{atom, "-" + atom}));
    EXPECT_DOUBLE_EQ(full_update_of(model, "/t"), 1.0);
}

TEST(FuzzRegressions, DeeplyNestedParentheses) {
    const std::string open(10000, '('), close(10000, ')');
    Nelvar<LogProb> model = compile("a <- source(\"/a\", Probability).\np" + open + "a" + close + " if a.\nt if p" +
                                    open + "a" + close + ".\nt if " + open + "a.\nt -> target(\"/t\").\n");
    EXPECT_EQ(leaf_names(model), (std::vector<std::string>{"a", "-a"}));
    EXPECT_DOUBLE_EQ(full_update_of(model, "/t"), 0.0);
}

// Thresholds beyond the range of a double read as infinities or zero; the
// source still gets its two interval leaves and the formulas evaluate.
TEST(FuzzRegressions, HugeNumbers) {
    const std::string huge = "1" + std::string(400, '0');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    struct Case {
        std::string comparison;
        double value_below_every_threshold;
    };
    const Case cases[] = {{"x > " + huge, 0.0}, {"x < -" + huge, 1.0}, {"x < " + tiny, 1.0}, {"x > " + tiny, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comparison);
        Nelvar<LogProb> model = compile("x <- source(\"/x\", Number).\na if " + c.comparison + ".\na -> target(\"/a\").\n");
        EXPECT_EQ(leaf_names(model), (std::vector<std::string>{"u_x_0", "u_x_1"}));
        // Interval leaf 0 starts at 1: the value lies below the threshold.
        EXPECT_DOUBLE_EQ(full_update_of(model, "/a"), c.value_below_every_threshold);
    }
    // A probability with more digits than a double holds rounds to 1.
    Nelvar<LogProb> model = compile("a <- source(\"/a\", Probability).\nb <- P(0." + std::string(400, '9') +
                                    ") if not a.\nb -> target(\"/b\").\n");
    EXPECT_DOUBLE_EQ(full_update_of(model, "/b"), 1.0);
}

}  // namespace
}  // namespace nelvar
