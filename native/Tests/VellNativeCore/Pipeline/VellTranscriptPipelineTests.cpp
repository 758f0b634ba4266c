/*
 * Pins how recognized text is cleaned, judged and rewritten on its way to delivery. The calls to
 * process take raw text, recognized text, replacement rules, saved terms and two switches, spell
 * mode first and filler removal second. The checks read the flags as well as the text, since a
 * flag can stay false while bytes change, or be set while its switch is off. No state is shared
 * between the tests, so they can run in any order.
 */
#include "Text/VellParagraphFormatter.hpp"
#include "Text/VellTranscriptPipeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell {
namespace {

namespace Pipeline = VellTranscriptPipeline;

VellWordReplacement pipelineRule(std::string source, std::string replacement) {
    return {Uuid::random(), std::move(source), std::move(replacement)};
}

TEST(VellTranscriptPipeline, NormalizesControlAndInvisibleCharacters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a\n\nb", "a  b"},
        {"a\u200Bb", "ab"},
        {"a\u200C\u200D\u2060\uFEFFb", "ab"},
        {"\thello", "hello"},
        {"a\r\nb\tc", "a  b c"},
        {"soft\u00ADhyphen", "soft hyphen"},
        {"left\u200Eright\u202Eend", "left right end"},
        {"  \u3000spaced\u00A0\u2029", "spaced"},
        {"\u200B\u200B", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pipeline::normalizedText(c.text), c.expected) << c.text;
}

TEST(VellTranscriptPipeline, RefusesTextWithoutSpeech) {
    // Matching ignores case and treats spaces, hyphens and underscores alike, so "[blank - audio]"
    // equals "[BLANK_AUDIO]". Several annotations in a row, with punctuation around them, still
    // count as no speech.
    for (const char* text : {
             "",
             " \n\t",
             "\u200B\u200D\uFEFF",
             "...?!",
             "[BLANK_AUDIO]",
             "[Blank_Audio]",
             "(blankaudio)",
             "[blank audio]",
             "[blank - audio]",
             "[ SILENCE ]",
             "(silence)",
             "<|nospeech|>",
             "<|endoftext|>",
             "(wind blowing).",
             "[music] [applause]",
             "[Music](Laughter)!",
             "[background_noise]",
             "[blowing-wind]",
             "  [no   speech]  ",
         })
        EXPECT_FALSE(Pipeline::isDeliverableText(text)) << text;
}

TEST(VellTranscriptPipeline, AcceptsTextWithSpeech) {
    // Doubt goes in favour of delivery. An unclosed or mismatched bracket is plain text, and
    // "[typing]" is not a known annotation, so "[music] [typing]" passes although its first half
    // would be refused.
    for (const char* text : {
             "7",
             "hello",
             "[music] hello",
             "[music",
             "[typing]",
             "(music]",
             "[music] [typing]",
             "\u00E9",
             "[music].hello",
         })
        EXPECT_TRUE(Pipeline::isDeliverableText(text)) << text;
}

TEST(VellTranscriptPipeline, RecognizesBracketedAnnotations) {
    EXPECT_TRUE(Pipeline::isNonSpeechAnnotation("[Music]"));
    EXPECT_TRUE(Pipeline::isNonSpeechAnnotation("., (Sound Of Wind) ; [coughing]?"));
    EXPECT_FALSE(Pipeline::isNonSpeechAnnotation(""));
    // Punctuation alone is not an annotation, although isDeliverableText refuses it too, so the
    // two checks cannot replace each other.
    EXPECT_FALSE(Pipeline::isNonSpeechAnnotation("..."));
    EXPECT_FALSE(Pipeline::isNonSpeechAnnotation("music"));
    EXPECT_FALSE(Pipeline::isNonSpeechAnnotation("[]"));
    EXPECT_FALSE(Pipeline::isNonSpeechAnnotation("[music] x"));
    EXPECT_FALSE(Pipeline::isNonSpeechAnnotation("[music)"));
}

TEST(VellTranscriptPipeline, EmptyTextChangesNothing) {
    // The raw text is trimmed separately, so it survives when the recognized text is blank and no
    // rule, term or switch has anything to work on.
    const auto result = Pipeline::process("  raw words \n", " \n ", {pipelineRule("a", "b")}, {"Term"}, true, true);
    EXPECT_EQ(result, (TranscriptPipelineResult{"raw words", "", false, false, false, true}));
}

TEST(VellTranscriptPipeline, SpokenAddressCountsAsSpellModeChange) {
    // Spell mode is off here, yet joining "jane at example dot com" into an address sets its flag
    // and blocks clean-up.
    const auto result = Pipeline::process("raw", "write to jane at example dot com", {}, {}, false, false);
    EXPECT_EQ(result.text, "write to jane@example.com");
    EXPECT_TRUE(result.spellModeApplied);
    EXPECT_FALSE(result.cleanupEligible);
    EXPECT_FALSE(result.replacementApplied);
    EXPECT_FALSE(result.savedTermApplied);
}

TEST(VellTranscriptPipeline, SpellModeSpellsOrDeclines) {
    const auto spelled = Pipeline::process("", " j dash k ", {}, {}, true, false);
    EXPECT_EQ(spelled.text, "J-K");
    EXPECT_TRUE(spelled.spellModeApplied);

    // The leading "um" makes spelling decline, and filler removal then drops it. If fillers went
    // first, "j dash k" would remain and be spelled "J-K", so the order of these steps shows in
    // the result.
    const auto declined = Pipeline::process("", "um j dash k", {}, {}, true, true);
    EXPECT_EQ(declined.text, "j dash k");
    EXPECT_FALSE(declined.spellModeApplied);
}

TEST(VellTranscriptPipeline, FillerRemovalOnlyWhenAsked) {
    EXPECT_EQ(Pipeline::process("", "um, so uh yes", {}, {}, false, true).text, "so yes");
    EXPECT_EQ(Pipeline::process("", "um, so uh yes", {}, {}, false, false).text, "um, so uh yes");
}

TEST(VellTranscriptPipeline, SavedTermsSkippedWhenTextHasProtectedSpan) {
    const std::vector<std::string> terms = {"iPhone"};
    const auto plain = Pipeline::process("", "my iphone", {}, terms, false, false);
    EXPECT_EQ(plain.text, "my iPhone");
    EXPECT_TRUE(plain.savedTermApplied);
    EXPECT_TRUE(plain.cleanupEligible);

    // One protected span switches off saved terms for the whole text: "iphone" keeps its spelling
    // although only "USA" is protected.
    const auto withAcronym = Pipeline::process("", "my iphone from the USA", {}, terms, false, false);
    EXPECT_EQ(withAcronym.text, "my iphone from the USA");
    EXPECT_FALSE(withAcronym.savedTermApplied);
    EXPECT_FALSE(withAcronym.cleanupEligible);
}

TEST(VellTranscriptPipeline, ChangeFlagsCompareByCanonicalEquivalence) {
    // The saved spelling is precomposed, the recognized text decomposed: the same text.
    const auto result = Pipeline::process("", "caf\u00E9", {}, {"cafe\u0301"}, false, false);
    // The é comes in as one code point and leaves as the saved e plus U+0301. The bytes change,
    // but the flag stays false because both forms are canonically equivalent.
    EXPECT_EQ(result.text, "cafe\u0301");
    EXPECT_FALSE(result.savedTermApplied);

    const auto same = Pipeline::process("", "iPhone", {}, {"iPhone"}, false, false);
    EXPECT_FALSE(same.savedTermApplied);
}

TEST(VellTranscriptPipeline, ReplacementsRunAfterSavedTermsAndDecideEligibility) {
    const auto result = Pipeline::process("", "send it to my work mail",
                                          {pipelineRule("work mail", "jo@work.example")}, {"Mail"}, false, false);
    // The rule says "work mail" but meets "work Mail" by then, so rules match without regard to
    // case.
    EXPECT_EQ(result.text, "send it to my jo@work.example");
    EXPECT_TRUE(result.replacementApplied);
    // "mail" was re-spelled first, then replaced together with "work".
    EXPECT_TRUE(result.savedTermApplied);
    EXPECT_FALSE(result.cleanupEligible);

    // A rule that finds no match leaves the text eligible; merely having rules does not block
    // clean-up.
    const auto untouched = Pipeline::process("", "nothing here", {pipelineRule("absent", "x")}, {}, false, false);
    EXPECT_FALSE(untouched.replacementApplied);
    EXPECT_TRUE(untouched.cleanupEligible);
}

TEST(VellTranscriptPipeline, PreparesDeliveredText) {
    EXPECT_EQ(Pipeline::prepareDeliveredText(" one\u200B\ntwo ", false), "one two");
    const std::string text = "First sentence is here. Second one follows now.";
    // Comparing with the formatter's own output pins the hand-over to it, not where the paragraphs
    // break.
    EXPECT_EQ(Pipeline::prepareDeliveredText(text, true), VellParagraphFormatter::format(text));
}

} // namespace
} // namespace vell
