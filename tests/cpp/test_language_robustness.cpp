// Seeded robustness test: thousands of random and mutated model texts through
// parsing, translation and, for some, the solver; nothing may crash.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/error.h"
#include "language/asp.h"
#include "language/matching.h"
#include "language/model.h"

namespace nelvar {
namespace {

// Registry entries for every numeric source, as the signal wiring makes them:
// exact comparisons of the atom, then parameterized ones grounded for it.
void register_thresholds(Model& model) {
    // Only Number and Density sources get entries. An exact comparison counts when its atom is the
    // source's, a parameterized one counts through ground_for, and seen drops any later comparison
    // with the same generated name. The boolean is true for > and false for <.
    for (const Source& source : model.sources) {
        if (source.dtype != DataType::Number && source.dtype != DataType::Density) continue;
        std::vector<ThresholdEntry> entries;
        std::set<std::string> seen;
        for (const Clause& clause : model.clauses) {
            for (const ComparisonLiteral& comparison : clause.comparisons) {
                std::optional<ComparisonLiteral> applied;
                if (!comparison.parameterized && comparison.atom == source.atom) applied = comparison;
                if (comparison.parameterized) applied = comparison.ground_for(source.atom);
                if (applied && seen.insert(applied->name).second)
                    entries.push_back({applied->threshold, applied->op == '>', applied->name});
            }
        }
        // Assigning replaces entries left by an earlier call, so a numeric source with no
        // comparisons gets an empty list.
        model.threshold_registry[source.atom] = std::move(entries);
    }
}

// A seeded Mersenne Twister drives every choice, so a given seed always yields the same sequence
// of texts and a failure can be replayed.
class ModelTextGenerator {
public:
    explicit ModelTextGenerator(std::uint32_t seed) : random_(seed) {}

    // A model of a few statements of every kind, then a few mutations.
    std::string next() {
        std::string text;
        // A model has one to twelve statements, each followed by a line break 30% of the time and
        // otherwise a blank. Then comes usually a target, and then, in 60% of models, one to six
        // code-point mutations.
        const int statements = pick(1, 12);
        for (int i = 0; i < statements; ++i) text += statement() + (chance(0.3) ? "\n" : " ");
        if (chance(0.8)) text += atom(false) + " -> target(\"/t/" + word() + "\").";
        if (chance(0.6)) text = mutate(text, pick(1, 6));
        return text;
    }

    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    // Both bounds are inclusive.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    template <class T, std::size_t N>
    const T& one_of(const T (&items)[N]) {
        return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(random_)];
    }

    // Besides plain words, the list holds keywords, an upper-case start, a combining mark, a
    // non-ASCII digit and a leading underscore, so generated names reach the refusal and Unicode
    // paths.
    std::string word() {
        static const char* const words[] = {"rain", "wet", "temp", "room", "a", "b", "hot", "x", "and",
                                            "not",  "if",  "tempé", "Ärger", "cafe\xCC\x81", "x\xD9\xA3", "_u"};
        return one_of(words);
    }

    // In 40% of atoms an argument list of one to three entries follows, with either comma form;
    // variables appear only when allowed.
    std::string atom(bool allow_variables) {
        std::string text = word();
        if (chance(0.4)) {
            text += "(";
            const int args = pick(1, 3);
            for (int i = 0; i < args; ++i) {
                if (i > 0) text += chance(0.5) ? ", " : ",";
                text += allow_variables && chance(0.4) ? (chance(0.5) ? "X" : "Y") : word();
            }
            text += ")";
        }
        return text;
    }

    // The list mixes signs, decimals and non-ASCII digits, and the rare 321-digit literal exceeds
    // the largest finite double, about 1.8e308.
    std::string number() {
        static const char* const numbers[] = {"5",  "0.5", "-1.5",         "+2.50",     "10",
                                              "0.0000001", "-0",  "30", "\xEF\xBC\x95", "3\xD9\xA9"};
        // Now and then more digits than a double holds.
        if (chance(0.02)) return "1" + std::string(320, '0');
        return one_of(numbers);
    }

    std::string literal() {
        std::string text = chance(0.2) ? "not " : "";
        if (chance(0.35)) return text + atom(true) + (chance(0.5) ? " < " : " > ") + number();
        return text + atom(true);
    }

    std::string statement() {
        static const char* const dtypes[] = {"Probability", "Density", "Number", "Boolean", "Categorical"};
        // Cases 3 and 4 both fall to default, so clauses are drawn twice as often as each other
        // kind. A clause probability reads 0. or 1. and then 0 to 99, for example 1.42, so some
        // exceed one.
        switch (pick(0, 4)) {
            case 0: return atom(false) + " <- source(\"/" + word() + "\", " + one_of(dtypes) + ").";
            case 1: {
                std::string text = "{";
                const int categories = pick(1, 4);
                for (int i = 0; i < categories; ++i) text += (i ? ", " : "") + atom(false);
                return text + "} <- source(\"/" + word() + "\", Categorical).";
            }
            case 2: return atom(false) + " -> target(\"/" + word() + "/" + word() + "\").";
            default: {
                std::string text = atom(true);
                if (chance(0.5)) text += std::string(" <- P(") + (chance(0.9) ? "0." : "1.") + std::to_string(pick(0, 99)) + ")";
                if (chance(0.8)) {
                    text += " if ";
                    const int literals = pick(1, 4);
                    for (int i = 0; i < literals; ++i) text += (i ? (chance(0.5) ? ", " : " and ") : "") + literal();
                }
                return text + ".";
            }
        }
    }

    // Inserts, deletes or replaces whole code points, so the text stays UTF-8.
    std::string mutate(const std::string& text, int count) {
        static const char* const insertions[] = {".", ",", " ", "\n", "#", "(", ")", "{", "}", "<", ">", "\"",
                                                 "/", "-", "0", "9", "if ", " and ", "not ", "P(", "\r", "\t",
                                                 "\xC3\xA9", "\xCC\x81", "\xD9\xA3", "\xE2\x80\xBF", "\xE3\x80\x80"};
        // Lead bytes from 0xF0, 0xE0 and 0xC0 start sequences of four, three and two bytes, and
        // any other byte stands alone, so edits never split a code point.
        std::vector<std::string> points;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t length = 1;
            const auto lead = static_cast<unsigned char>(text[i]);
            if (lead >= 0xF0) length = 4;
            else if (lead >= 0xE0) length = 3;
            else if (lead >= 0xC0) length = 2;
            points.push_back(text.substr(i, length));
            i += length;
        }
        for (int i = 0; i < count; ++i) {
            // at may equal points.size(), so an insertion can append at the end, while deletion
            // and replacement skip that position.
            const std::size_t at = std::uniform_int_distribution<std::size_t>(0, points.size())(random_);
            switch (pick(0, 2)) {
                case 0: points.insert(points.begin() + at, one_of(insertions)); break;
                case 1: if (at < points.size()) points.erase(points.begin() + at); break;
                default: if (at < points.size()) points[at] = one_of(insertions); break;
            }
        }
        std::string out;
        for (const auto& point : points) out += point;
        return out;
    }

    std::mt19937 random_;
};

TEST(LanguageRobustness, RandomAndMutatedModels) {
    ModelTextGenerator generator(20240611);
    std::size_t parsed_statements = 0;
    std::size_t programs = 0;
    std::size_t solved = 0;
    // The 4000 texts come from a fixed seed, and SCOPED_TRACE attaches the current text to any
    // failure.
    for (int iteration = 0; iteration < 4000; ++iteration) {
        const std::string text = generator.next();
        SCOPED_TRACE(text);
        Model model = Model::from_str(text);
        parsed_statements += model.clauses.size() + model.sources.size() + model.targets.size() +
                             model.categorical_sources.size();
        for (const Clause& clause : model.clauses) {
            ASSERT_FALSE(clause.head.empty());
            ASSERT_EQ(clause.text.back(), '.');
        }
        register_thresholds(model);
        for (std::size_t t = 0; t < model.targets.size(); ++t) {
            const std::string program = model.to_asp(t);
            ++programs;
            // Every line is a rule ending with ".".
            ASSERT_EQ(program.back(), '\n');
            // The program ends with a line break, so find always succeeds here, and the character
            // before each break must be a full stop.
            for (std::size_t begin = 0; begin < program.size();) {
                const std::size_t end = program.find('\n', begin);
                ASSERT_EQ(program[end - 1], '.') << program;
                begin = end + 1;
            }
            // The program must end with the constraint that discards every model in which the
            // target atom is false.
            const std::string last = ":- not " + model.targets[t].atom + ".\n";
            ASSERT_EQ(program.compare(program.size() - last.size(), last.size(), last), 0) << program;
            // Some programs go to the solver too: any answer is fine, but only
            // as models or our own error kinds.
            if (iteration % 8 == 0) {
                // Every eighth iteration also solves its programs with a cap of 64 models. The
                // project's Error and InternalError are caught, so only crashes or other
                // exceptions fail the test.
                try {
                    asp::solve(program, 64);
                    ++solved;
                } catch (const Error&) {
                } catch (const InternalError&) {
                }
            }
        }
    }
    // The generator must actually exercise the parser and the translator.
    EXPECT_GT(parsed_statements, 10000u);
    // These floors show that enough mutated texts stay readable: more than 2000 programs and more
    // than 20 solved over 4000 texts.
    EXPECT_GT(programs, 2000u);
    EXPECT_GT(solved, 20u);
}

}  // namespace
}  // namespace nelvar
