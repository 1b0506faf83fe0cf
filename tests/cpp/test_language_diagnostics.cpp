// Tests of model diagnostics in the core: typo distance and suggestions, the
// rule for names the solver reads, positions in the user's text, the map from
// program lines to statements, and refused programs named by statement.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "circuit/semiring.h"
#include "language/asp.h"
#include "language/diagnostics.h"
#include "language/model.h"
#include "model/nelvar.h"

namespace nelvar {
namespace {

// Each pair is checked in both orders, so the distance must be symmetric. Swapping two
// neighbouring letters, as in tagret to target, costs one edit where insertions, deletions and
// replacements alone would need two. The empty word against if needs two insertions.
TEST(Diagnostics, EditDistanceCountsSwapsOfNeighboursAsOne) {
    const struct {
        const char* a;
        const char* b;
        std::size_t distance;
    } cases[] = {
        {"sorce", "source", 1}, {"tagret", "target", 1}, {"Probabilty", "Probability", 1},
        {"", "if", 2},          {"same", "same", 0},     {"abc", "cab", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " " << c.b;
        EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " " << c.a;
    }
}

// A suggestion is expected only for a near miss: probability differs from Probability in case
// alone, while Text is near no type and the empty word gets nothing.
TEST(Diagnostics, ClosestWordSuggestsOnlyLikelyTypos) {
    constexpr std::string_view types[] = {"Probability", "Density", "Number", "Boolean"};
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"probability", "Probability"},  // case alone
        {"Densty", "Density"},
        {"Nunber", "Number"},
        {"boolan", "Boolean"},  // case and one edit: two edits, within a third of seven
        {"Text", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(closest_word(word, types), expected) << word;
    // Short candidates are suggested for a different case only.
    constexpr std::string_view short_words[] = {"P", "if"};
    // With short candidates, p gets P because only the case differs, but of, one replacement away
    // from if, gets no suggestion.
    EXPECT_EQ(closest_word("p", short_words), std::optional<std::string_view>("P"));
    EXPECT_EQ(closest_word("of", short_words), std::nullopt);
}

// The third argument allows variables. With false, plain names, constant arguments and a blank
// after a comma pass; with true, upper-case arguments such as X and Room_1 are taken as variables.
TEST(Diagnostics, NamesTheSolverReads) {
    const char* const accepted[] = {"rain", "room_2", "temp(room1)", "dist(a, b)", "level(3)", "wInD"};
    for (const char* name : accepted) EXPECT_EQ(name_problem(name, "atom", false), std::nullopt) << name;
    EXPECT_EQ(name_problem("hot(X)", "clause head", true), std::nullopt);
    EXPECT_EQ(name_problem("d(X, Room_1, 2)", "body atom", true), std::nullopt);

    // (name, variables allowed, part of the reason)
    const std::tuple<const char*, bool, const char*> refused[] = {
        {"Sunny", true, "starts with an upper-case letter"},
        {"café", true, "outside ASCII"},
        {"not a", true, "contains a blank"},
        {"1st", true, "starts with `1`"},
        {"_x", true, "starts with `_`"},
        {"a-b", true, "contains `-`"},
        {"hot(X)", false, "argument `X` is a variable"},
        {"p(a,,b)", true, "an argument is empty"},
        {"p(_)", true, "argument `_` must be a constant"},
        {"p(a)(b)", true, "one list in parentheses at its end"},
        {"p(a", true, "one list in parentheses at its end"},
        {"p(é)", true, "argument `é` must be a constant"},
        {"p(aé)", true, "in its argument `aé`, it has a character outside ASCII"},
        {"", true, "a name is missing"},
    };
    // Each refusal must start with the backticked name and the role passed in, here source atom,
    // and then contain the reason; rfind from position 0 returning 0 is a starts-with check.
    // hot(X) is refused only because variables are turned off for it.
    for (const auto& [name, variables, reason] : refused) {
        const auto problem = name_problem(name, "source atom", variables);
        ASSERT_TRUE(problem.has_value()) << name;
        EXPECT_EQ(problem->rfind("`" + std::string(name) + "` cannot be a source atom: ", 0), 0u) << *problem;
        EXPECT_NE(problem->find(reason), std::string::npos) << *problem;
    }
}

// The offset is that of the sequence's first byte, not of the byte that breaks it. In the
// cut-short case the lead byte at offset 1 is reported, and the surrogate and beyond-range
// sequences are reported whole at offset 0.
TEST(Diagnostics, InvalidUtf8IsFoundAtItsFirstByte) {
    EXPECT_EQ(invalid_utf8_at("plain, é, 天气, \xF0\x9F\x98\x80"), std::nullopt);
    EXPECT_EQ(invalid_utf8_at("ab\xff"), std::optional<std::size_t>(2));
    EXPECT_EQ(invalid_utf8_at("a\xc3"), std::optional<std::size_t>(1));          // cut short
    EXPECT_EQ(invalid_utf8_at("a\xc0\xaf"), std::optional<std::size_t>(1));      // overlong
    EXPECT_EQ(invalid_utf8_at("\xed\xa0\x80"), std::optional<std::size_t>(0));   // a surrogate
    EXPECT_EQ(invalid_utf8_at("\xf4\x90\x80\x80"), std::optional<std::size_t>(0));  // beyond U+10FFFF
}

// "line:column message-start" of every diagnostic, in order.
std::vector<std::string> positions(const Model& model) {
    std::vector<std::string> out;
    for (const Diagnostic& d : model.diagnostics)
        out.push_back(std::to_string(d.where.line) + ":" + std::to_string(d.where.column) + " " + d.statement);
    return out;
}

TEST(Diagnostics, StatementsKeepWhereTheUserWroteThem) {
    Model model = Model::from_str(
        "# a comment line\r\n"
        "  rain <- source(\"/weather/rain\",\n"
        "                 Probability).   wet <- P(0.9)\n"
        "\n"
        "      if rain.  été <- sorce(\"/x\", Boolean). dry if wet");
    ASSERT_EQ(model.statements.size(), 3u);
    EXPECT_EQ(model.statements[0].where.line, 2u);
    EXPECT_EQ(model.statements[0].where.column, 3u);
    EXPECT_EQ(model.statements[1].where.line, 3u);
    EXPECT_EQ(model.statements[1].where.column, 34u);
    EXPECT_EQ(model.statements[1].text, "wet <- P(0.9) if rain.");
    // Six blanks, the eight characters of if rain. and two blanks put é at column 17. The misspelt
    // statement ends at column 44, so dry starts at 46, which is two columns earlier than a byte
    // count would give with the two é.
    EXPECT_EQ(model.statements[2].where.line, 5u);
    EXPECT_EQ(model.statements[2].where.column, 17u);
    // Columns count characters, not bytes: é is one.
    EXPECT_EQ(positions(model), (std::vector<std::string>{"5:17 été <- sorce(\"/x\", Boolean).", "5:46 dry if wet"}));
    // These index into statements: only statement 0 is read as a source and only statement 1 as a
    // clause. The misspelt source lands in neither list, and the unterminated dry if wet is only a
    // diagnostic.
    EXPECT_EQ(model.source_statements, (std::vector<std::size_t>{0}));
    EXPECT_EQ(model.clause_statements, (std::vector<std::size_t>{1}));
}

TEST(Diagnostics, ProgramLinesAreCreditedToTheirStatements) {
    Model model = Model::from_str(
        "rain <- source(\"/r\", Probability).\n"    // 0
        "t <- source(\"/t\", Number).\n"            // 1
        "{sunny, cloudy} <- source(\"/s\", Categorical).\n"  // 2
        "wet <- P(0.9) if rain.\n"                  // 3
        "cold if t < 5.\n"                          // 4
        "out if wet, cold, sunny.\n"                // 5
        "out -> target(\"/out\").\n");              // 6
    // The registry entry for t holds threshold 5, false for a less-than comparison, and the atom
    // name the clause uses. With it, the translation of t emits the two-way choice and the rule
    // deriving t_lt_5.
    model.threshold_registry["t"] = {{5.0, false, "t_lt_5"}};
    std::vector<std::size_t> lines;
    const std::string program = model.to_asp(0, &lines);
    EXPECT_EQ(program,
              "{rain}.\n1 { u_t_0 ; u_t_1 } 1.\nt_lt_5 :- u_t_0.\n1 { sunny ; cloudy } 1.\n{wet_cause_0}.\n"
              "wet :- wet_cause_0, rain.\ncold :- t_lt_5.\nout :- wet, cold, sunny.\n:- not out.\n");
    // Each program line holds the index of the statement that produced it. Source t gives two
    // lines, its choice and its threshold rule, and the probabilistic clause gives two, its cause
    // choice and its rule, so nine lines map to seven statements.
    EXPECT_EQ(lines, (std::vector<std::size_t>{0, 1, 1, 2, 3, 3, 4, 5, 6}));
    // Without the map the program is the same.
    EXPECT_EQ(model.to_asp(0), program);
}

// Each malformed statement must get an explanation containing the given phrase, from blanks around
// arrows and parentheses to suggested spellings. The two well-formed statements at the end get
// none.
TEST(Diagnostics, ExplanationsOfStatementsThatAreNotRead) {
    const std::pair<const char*, const char*> cases[] = {
        {"rain<- source(\"/r\", Probability).", "write a blank on each side of `<-`"},
        {"rain <- source (\"/r\", Probability).", "with no blank before the `(`"},
        {"rain <- source( \"/r\", Probability).", "without a blank"},
        {"rain <- source(/r, Probability).", "must be written in double quotes"},
        {"rain <- source(\"/r\" Probability).", "expected a comma and the data type"},
        {"rain <- source(\"/r/\", Probability).", "one or more parts"},
        {"rain <- source(\"/r\", Probability.", "expected `)` to close `source(`"},
        {"{a, b} <- source(\"/s\", Categorial).", "did you mean `Categorical`?"},
        {"{a, b} <- source(\"/s\", Boolean).", "has the data type `Categorical`"},
        {"{a, b} source(\"/s\", Categorical).", "a categorical source is written `{sunny, cloudy} <- source("},
        {"rain <- sauce(\"/r\", Probability).", "did you mean `source`?"},
        {"rain <- feed(\"/r\", Probability).", "expected `source(\"/channel\", Type)` or `P(probability)`"},
        {"wet <- p(0.9) if rain.", "did you mean `P`?"},
        {"wet <- P(0.9 if rain.", "a probability is written as 0 or 1"},
        {"wet -> taget(\"/w\").", "did you mean `target`?"},
        {"wet ->target(\"/w\").", "write a blank on each side of `->`"},
        {"wet if .", "at least one literal after `if`"},
        {"wet(a if rain.", "a `(` is not closed"},
    };
    for (const auto& [statement, expected] : cases) {
        const auto explanation = explain_unread_statement(statement);
        ASSERT_TRUE(explanation.has_value()) << statement;
        EXPECT_NE(explanation->find(expected), std::string::npos) << statement << " -> " << *explanation;
    }
    EXPECT_EQ(explain_unread_statement("rain <- source(\"/r\", Probability)."), std::nullopt);
    EXPECT_EQ(explain_unread_statement("wet <- P(0.9) if rain."), std::nullopt);
}

TEST(Diagnostics, RefusedProgramsNameTheStatementBehindTheLine) {
    // `p(X) :- q.` is unsafe; the solver names its line, the error names the
    // user's statement.
    try {
        Nelvar<LogProb>::compile("a <- source(\"/a\", Probability).\nq if a.\n\n  p(X) if q.\np(b) -> target(\"/p\").",
                                 1, false, std::nullopt, 1e-3);
        FAIL() << "compiled";
    } catch (const ModelError& error) {
        ASSERT_EQ(error.problems().size(), 1u);
        const Diagnostic& problem = error.problems().front();
        EXPECT_EQ(problem.severity, Severity::Error);
        EXPECT_EQ(problem.where.line, 4u);
        EXPECT_EQ(problem.where.column, 3u);
        EXPECT_EQ(problem.statement, "p(X) if q.");
        EXPECT_NE(problem.message.find("unsafe"), std::string::npos) << problem.message;
    }
    // The solver's own error keeps the log and the lines it names.
    try {
        // A one-line program: the solver's log cites <block>:1:, lines() holds that line number,
        // and what() embeds the log.
        asp::solve("a :- b(.\n", std::nullopt);
        FAIL() << "solved";
    } catch (const asp::SolverError& error) {
        EXPECT_EQ(error.lines(), (std::vector<std::size_t>{1}));
        EXPECT_NE(error.log().find("<block>:1:"), std::string::npos) << error.log();
        EXPECT_NE(std::string(error.what()).find(error.log()), std::string::npos) << error.what();
    }
}

// The target atom c heads no clause, which yields exactly one warning. Without the sixth argument
// set, compiling succeeds and the warning comes back through the pointer; with it set, the same
// text is thrown as a ModelError.
TEST(Diagnostics, StrictRefusesWarningsAndTheDefaultHandsThemBack) {
    const std::string text = "a <- source(\"/a\", Probability).\nb if a.\nc -> target(\"/c\").";
    std::vector<Diagnostic> warnings;
    Nelvar<LogProb>::compile(text, 1, false, std::nullopt, 1e-3, false, &warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text(),
              "line 3, column 1: no clause has `c` as its head, so the target is never true (in `c -> target(\"/c\").`)");
    try {
        Nelvar<LogProb>::compile(text, 1, false, std::nullopt, 1e-3, true);
        FAIL() << "compiled";
    } catch (const ModelError& error) {
        EXPECT_EQ(std::string(error.what()), warnings[0].text());
    }
}

}  // namespace
}  // namespace nelvar
