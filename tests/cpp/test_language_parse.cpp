// Tests of the model language's lexical layer and statement parsing: the
// worked model, edge cases as a table, naming helpers and unreadable numbers.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/error.h"
#include "language/matching.h"
#include "language/model.h"

namespace nelvar {
namespace {

// One line per parsed record, in list order, so a whole parse compares as text.
std::string describe(const Model& model) {
    // Sources come first, then categorical sources, targets and clauses, each group in list order.
    // A clause without a probability leaves its second field empty, and each comparison prints its
    // atom, operator, threshold and generated name, plus var when parameterized.
    std::ostringstream out;
    for (const auto& source : model.sources)
        out << "S " << source.atom << "|" << source.channel << "|" << data_type_name(source.dtype) << "\n";
    for (const auto& categorical : model.categorical_sources) {
        out << "C";
        for (const auto& category : categorical.categories) out << " " << category;
        out << "|" << categorical.channel << "\n";
    }
    for (const auto& target : model.targets) out << "T " << target.atom << "|" << target.channel << "\n";
    for (const auto& clause : model.clauses) {
        out << "R " << clause.head << "|" << (clause.probability ? threshold_text(*clause.probability) : "") << "|";
        for (std::size_t i = 0; i < clause.body.size(); ++i) out << (i ? ";" : "") << clause.body[i];
        out << "|";
        for (const auto& c : clause.comparisons)
            out << "[" << c.atom << c.op << threshold_text(c.threshold) << "=" << c.name
                << (c.parameterized ? " var" : "") << "]";
        out << "\n";
    }
    return out.str();
}

// The comparison temperature < 5 becomes the body literal temperature_lt_5 along with a comparison
// record, while not sunny stays one literal. The source that spans two lines and carries a
// trailing comment still reads as one statement.
TEST(ModelParse, WorkedExample) {
    const Model model = Model::from_str(
        "rain <- source(\"/weather/rain\", Probability).\n"
        "temperature <- source(\"/weather/temperature\",\n"
        "                      Number).        # a statement may span lines\n"
        "{sunny, cloudy} <- source(\"/weather/sky\", Categorical).\n"
        "wet <- P(0.9) if rain.\n"
        "wet <- P(0.2) if cloudy and not sunny.\n"
        "cold if temperature < 5.\n"
        "stay_inside if wet, cold.\n"
        "stay_inside -> target(\"/advice/stay_inside\").\n");
    EXPECT_EQ(describe(model),
              "S rain|/weather/rain|Probability\n"
              "S temperature|/weather/temperature|Number\n"
              "C sunny cloudy|/weather/sky\n"
              "T stay_inside|/advice/stay_inside\n"
              "R wet|0.9|rain|\n"
              "R wet|0.2|cloudy;not sunny|\n"
              "R cold||temperature_lt_5|[temperature<5=temperature_lt_5]\n"
              "R stay_inside||wet;cold|\n");
    ASSERT_EQ(model.clauses.size(), 4u);
    // Clause text keeps the statement as written, including its probability and full stop.
    EXPECT_EQ(model.clauses[1].text, "wet <- P(0.2) if cloudy and not sunny.");
    EXPECT_TRUE(model.unreadable_numbers.empty());
}

TEST(ModelParse, EdgeCases) {
    struct Case {
        const char* text;
        const char* parsed;
    };
    // An empty expectation means nothing was read: a categorical source without braces, or a vowel
    // separator where blanks are needed. A trailing statement without a full stop is dropped. A
    // comparison needs blanks around its operator, so temperature<5 yields two body literals
    // instead. Threshold names follow the value, so -0 gives neg0 and +2.50 gives 2_5, and a
    // comparison on temp(X) becomes the parameterized nelvar_temp_gt_30(X).
    const Case cases[] = {
        // Comments and line handling.
        {"a <- source(\"/a\", Boolean). # raw\n   # only a comment\n", "S a|/a|Boolean\n"},
        {"wet <- P(0.9)\nif rain.", "R wet|0.9|rain|\n"},
        {"a.\r\nb.\r\n", "R a|||\nR b|||\n"},
        {"a. b.", "R a|||\nR b|||\n"},
        {"a. b", "R a|||\n"},
        {"hot if x > 0.5.", "R hot||x_gt_0_5|[x>0.5=x_gt_0_5]\n"},
        // Bodies.
        {"wet <- P(0.2) if cloudy and not sunny.", "R wet|0.2|cloudy;not sunny|\n"},
        {"stay_inside if wet, cold.", "R stay_inside||wet;cold|\n"},
        {"a if band, c.", "R a||band;c|\n"},
        {"cold if temperature < 5.", "R cold||temperature_lt_5|[temperature<5=temperature_lt_5]\n"},
        {"cold if temperature<5.", "R cold||temperature;5|\n"},
        {"a if x < 5, y(k) > 10 and z.",
         "R a||x_lt_5;y_k_gt_10;z|[x<5=x_lt_5][y(k)>10=y_k_gt_10]\n"},
        {"hot(X) if temp(X) > 30.", "R hot(X)||nelvar_temp_gt_30(X)|[temp(X)>30=nelvar_temp_gt_30(X) var]\n"},
        {"near(X, Y) if dist(X, Y) < -1.5.",
         "R near(X, Y)||nelvar_dist_lt_neg1_5(X, Y)|[dist(X, Y)<-1.5=nelvar_dist_lt_neg1_5(X, Y) var]\n"},
        {"alert if not level(tank1) > 0.75.",
         "R alert||not level_tank1_gt_0_75|[level(tank1)>0.75=level_tank1_gt_0_75]\n"},
        {"c if x > 0.0000001, y < -0, z > +2.50.",
         "R c||x_gt_0_0000001;y_lt_neg0;z_gt_2_5|[x>0.0000001=x_gt_0_0000001][y<-0=y_lt_neg0][z>2.5=z_gt_2_5]\n"},
        // Statement kinds and what the search finds in odd ones.
        {"{ low , , high } <- source(\"/level\", Categorical).", "C low high|/level\n"},
        {"x <- source(\"/a\", Categorical).", ""},
        {"a <- P(1).", "R P(1)|||\n"},
        {"a <- P(1.5) if b.", "R a|1.5|b|\n"},
        {"not a.", "R a|||\n"},
        {"sensor x <- source(\"/x\", Number).", "S x|/x|Number\n"},
        {"t(a) -> target(\"/t/a\").", "T t(a)|/t/a\n"},
        {"d <- source(\"/d\", Density).", "S d|/d|Density\n"},
        // Unicode: letters and combining marks are word characters.
        {"hôt if tempé < 5.", "R hôt||tempé_lt_5|[tempé<5=tempé_lt_5]\n"},
        {"cafe\xCC\x81 if x.", "R cafe\xCC\x81||x|\n"},
        {"Ärger(Ö) if ä.", "R Ärger(Ö)||ä|\n"},
        // White space is Unicode White_Space: an em space counts, the Mongolian
        // vowel separator (no longer white space) does not.
        {"a\xE2\x80\x83<-\xE2\x80\x83source(\"/a\", Boolean).", "S a|/a|Boolean\n"},
        {"a\xE1\xA0\x8E<-\xE1\xA0\x8Esource(\"/a\", Boolean).", ""},
    };
    // Each text is parsed on its own, and the streamed text points to the failing case.
    for (const Case& c : cases) EXPECT_EQ(describe(Model::from_str(c.text)), c.parsed) << "model: " << c.text;
}

// A full stop followed by a digit is a decimal point, so 0.9 and 5.25 stay inside their
// statements. Blanks before a statement are dropped, a bare full stop is a statement of its own,
// and text after the last full stop is discarded.
TEST(ModelParse, SplitStatementsKeepsDecimalPoints) {
    EXPECT_EQ(split_statements("a <- P(0.9) if b. c if x > 5.25.  d"),
              (std::vector<std::string>{"a <- P(0.9) if b.", "c if x > 5.25."}));
    EXPECT_EQ(split_statements(" . .a."), (std::vector<std::string>{".", ".", "a."}));
    EXPECT_TRUE(split_statements("no full stop").empty());
}

// The compiled patterns are shared by all threads; each search has its own
// match state, so parallel parses agree with a sequential one.
TEST(ModelParse, ParallelParsesAgree) {
    // Two hundred numeric sources and two hundred parameterized clauses make one text of 400
    // statements. Each clause has a negated comparison whose threshold follows i, for example t7 >
    // 7.5.
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "t" + std::to_string(i) + " <- source(\"/t/" + std::to_string(i) + "\", Number).\n" + "h" +
                std::to_string(i) + "(X) <- P(0.5) if r(X), not t" + std::to_string(i) + " > " + std::to_string(i) +
                ".5 and q" + std::to_string(i) + ".\n";
    const std::string expected = describe(Model::from_str(text));
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    // Four threads each parse the same text five times and keep their last result, and every
    // result must match the sequential description.
    for (auto& result : results)
        threads.emplace_back([&text, &result] {
            for (int round = 0; round < 5; ++round) result = describe(Model::from_str(text));
        });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

// A body far longer than any search stack of the pattern engine still parses
// whole.
TEST(ModelParse, VeryLongStatement) {
    // Even i adds a comma and odd i adds and, so 50000 numbered literals plus c give 50001 body
    // entries.
    std::string text = "a if ";
    for (int i = 0; i < 50000; ++i) text += "b" + std::to_string(i) + (i % 2 ? " and " : ", ");
    text += "c.";
    const Model model = Model::from_str(text);
    ASSERT_EQ(model.clauses.size(), 1u);
    EXPECT_EQ(model.clauses[0].body.size(), 50001u);
    EXPECT_EQ(model.clauses[0].body.back(), "c");
}

// Non-ASCII decimal digits match `\d` but are no number: the clause is left
// out, the statement is recorded, and it is an error of the model.
TEST(ModelParse, UnreadableNumbersAreRecordedAndRejected) {
    // Only statements whose numbers use non-ASCII digits are dropped. The atom with such a digit
    // is still read, so describe shows just the ok clause.
    const Model model = Model::from_str(
        "wet <- P(0.9\xD9\xA9) if rain.\n"         // an Arabic-Indic nine after an ASCII one
        "cold if temperature < \xEF\xBC\x95.\n"   // fullwidth five
        "ok if x\xD9\xA3.\n");                     // a digit inside an atom is fine
    EXPECT_EQ(describe(model), "R ok||x\xD9\xA3|\n");
    EXPECT_EQ(model.unreadable_numbers,
              (std::vector<std::string>{"wet <- P(0.9\xD9\xA9) if rain.", "cold if temperature < \xEF\xBC\x95."}));
    // The recorded statements become diagnostics, and raise_if_refused turns them into an Error
    // naming the statement and the ASCII-digit rule.
    try {
        raise_if_refused(model.diagnostics, false);
        FAIL() << "expected an error";
    } catch (const Error& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("wet <- P(0.9\xD9\xA9) if rain."), std::string::npos) << message;
        EXPECT_NE(message.find("only ASCII digits 0-9"), std::string::npos) << message;
    }
    EXPECT_NO_THROW(raise_if_refused(Model::from_str("a <- P(0.5) if b.").diagnostics, false));
}

TEST(ModelParse, NonAsciiDigitRightAfterThePointNamesTheWholeStatement) {
    // The splitter cuts "0." from the digit that follows; the statement as
    // written is what the error must name.
    const Model model = Model::from_str(
        "a <- source(\"/a\", Probability).\n"
        "wet <- P(0.\xD9\xA9) if a.\n"
        "cold if t > 1.\xEF\xBC\x95.\n");
    // Both entries hold the full statement, including the text after the cut, not just the piece
    // up to 0. or 1.; by contrast 1.5 with an ASCII digit is one number and records nothing.
    EXPECT_EQ(model.unreadable_numbers,
              (std::vector<std::string>{"wet <- P(0.\xD9\xA9) if a.", "cold if t > 1.\xEF\xBC\x95."}));
    EXPECT_THROW(raise_if_refused(model.diagnostics, false), ModelError);
    EXPECT_TRUE(Model::from_str("x if y > 1.5. z.").unreadable_numbers.empty());
}

// As these cases expect, thresholds print as the shortest decimal that reads back as the same
// double, never in exponent form. 1e21 gets all 22 digits, 0.1 + 0.2 keeps its rounding tail, and
// negative zero keeps its sign.
TEST(Naming, ThresholdText) {
    const std::pair<double, const char*> cases[] = {
        {5, "5"},           {0.50, "0.5"},     {1e-7, "0.0000001"},
        {-0.0, "-0"},       {-2.25, "-2.25"},  {123.456, "123.456"},
        {1e21, "1000000000000000000000"},      {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(threshold_text(value), text);
    EXPECT_EQ(threshold_text(5e-324), "0." + std::string(323, '0') + "5");  // smallest subnormal
    // Comparison names join the sanitized atom, lt or gt, and the threshold text with the point
    // turned into an underscore and a minus into neg. level(tank1) > 0.75 gives
    // level_tank1_gt_0_75, and the parameterized form puts nelvar_ before the predicate.
    EXPECT_EQ(canonical_comparison_name("level(tank1)", '>', 0.75), "level_tank1_gt_0_75");
    EXPECT_EQ(canonical_comparison_name("temperature", '<', 5), "temperature_lt_5");
    EXPECT_EQ(parameterized_comparison_predicate("dist", '<', -1.5), "nelvar_dist_lt_neg1_5");
}

TEST(Naming, AtomHelpers) {
    using Args = std::optional<std::vector<std::string>>;
    const std::tuple<const char*, bool, Args> cases[] = {
        {"p(a, X)", true, std::vector<std::string>{"a", "X"}},
        {"p(a, b)", false, std::vector<std::string>{"a", "b"}},
        {"p(a,, b )", false, std::vector<std::string>{"a", "", "b"}},
        {"p( Ä )", true, std::vector<std::string>{"Ä"}},
        {"p(ä)", false, std::vector<std::string>{"ä"}},
        {"X", true, std::nullopt},
        {"rain", false, std::nullopt},
        {"", false, std::nullopt},
        {"p(a", false, std::nullopt},
    };
    // has_variable_arg is true when an argument starts with an upper-case letter, Ä included, but
    // a bare X has no argument list. args_of trims blanks, keeps an empty argument, and gives
    // nullopt when there is no closed list.
    for (const auto& [atom, variable, args] : cases) {
        EXPECT_EQ(has_variable_arg(atom), variable) << atom;
        EXPECT_EQ(args_of(atom), args) << atom;
    }
    // Parentheses, commas and blanks turn into underscores and the ends are trimmed of
    // underscores: the comma and blank in a(b, c) give the double underscore, and _p(x)_ ends as
    // p_x.
    EXPECT_EQ(sanitize_atom("a(b, c)"), "a_b__c");
    EXPECT_EQ(sanitize_atom("_p(x)_"), "p_x");
    EXPECT_EQ(sanitize_atom("t\xC3\xA9mp(r\xE2\x82\x82)"), "t\xC3\xA9mp_r\xE2\x82\x82");  // é and subscript two
    EXPECT_EQ(predicate_of("temp(room1)"), "temp");
    EXPECT_EQ(predicate_of("rain"), "rain");
}

}  // namespace
}  // namespace nelvar
