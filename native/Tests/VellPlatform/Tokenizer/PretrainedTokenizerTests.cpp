/*
 * Checks a PretrainedTokenizer built from two JSON documents, a configuration and the tokenizer
 * data, against reference ids, hand-worked merges and decoding of cut or ill-formed UTF-8. Tests
 * of ordinary behaviour share one const tokenizer, built on first use. Tests of settings and
 * refusals instead parse their own copy of the fixture, change it and construct a tokenizer from
 * the result. The refusals are driven by a table whose rows pair a change with text that the error
 * message must contain. The ids written out here depend on the fixture's vocabulary and merge
 * order, so a changed fixture means reworking them.
 */
#include "VellPlatform/Tokenizer/PretrainedTokenizer.hpp"

#include "Base/JsonRead.hpp"
#include "TokenizerFixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vell {
namespace {

using namespace std::string_literals;
using Ids = std::vector<TokenId>;

// Ends in a slash because file names are appended to it as plain text.
const std::string kFixtures = std::string(VELL_TEST_SOURCE_DIR) + "/Fixtures/";

// The small fixture written by Fixtures/make_small_tokenizer.py: the 256 byte tokens in GPT-2's
// id order ("Ġ" is 220), a few merges from 256 up, and Whisper-style added tokens from 50,257.
struct SmallFiles {
    // Both members are parsed again for each SmallFiles object, so a test may edit its copy
    // without touching another test or the shared tokenizer.
    nlohmann::json config = parseJson(TokenizerFixtures::readFile(kFixtures + "tokenizer_config.json"));
    nlohmann::json data = parseJson(TokenizerFixtures::readFile(kFixtures + "tokenizer.json"));
};

// The static is constructed on the first call, and C++ lets one thread do that while others wait.
// If construction throws, the exception reaches the calling test and the next call tries again.
const PretrainedTokenizer& small() {
    static const PretrainedTokenizer tokenizer = [] {
        SmallFiles files;
        return PretrainedTokenizer(files.config, files.data);
    }();
    return tokenizer;
}

TEST(PretrainedTokenizer, EncodesAsTheIndependentReferenceAndDecodesBack) {
    const nlohmann::json expected = parseJson(TokenizerFixtures::readFile(kFixtures + "expected.json"));
    // Guards against a fixture that has lost its cases: with an empty list the loop below would
    // pass without checking anything.
    ASSERT_GE(expected.size(), 30u);
    for (const auto& item : expected) {
        const std::string text = item.at("text").get<std::string>();
        const Ids ids = item.at("ids").get<Ids>();
        EXPECT_EQ(small().encode(text), ids) << text;
        // Stripping tokens take the white space beside them into themselves.
        if (text.find("<mask>") == std::string::npos && text.find("<sep>") == std::string::npos) {
            EXPECT_EQ(small().decode(ids), text) << text;
        }
    }
}

TEST(PretrainedTokenizer, EncodesHandWorkedCases) {
    // "Ġ t" (256) then "Ġt he" (262) after "h e" (261): one token for " the".
    EXPECT_EQ(small().encode(" the"), (Ids{262}));
    // "the" has no leading space: "t" (83) and "he" (261).
    EXPECT_EQ(small().encode("the"), (Ids{83, 261}));
    // "a b" (rank 24) loses to "b c" (rank 23) although it is further left.
    EXPECT_EQ(small().encode("abc"), (Ids{64, 279}));
    // Overlapping pairs merge from the left: "aa" (278) then "a" (64).
    EXPECT_EQ(small().encode("aaa"), (Ids{278, 64}));
    // Two spaces before a word: the first stands alone, the second leads the word.
    EXPECT_EQ(small().encode("a  b"), (Ids{64, 220, 220, 65}));
    // The longest added token wins, and text between added tokens is encoded on its own.
    EXPECT_EQ(small().encode("<|en|>x<|endoftext|>"), (Ids{50259, 87, 50257}));
    // A prefix of an added token is ordinary text: "<", "|", "e", "n".
    EXPECT_EQ(small().encode("<|en"), (Ids{27, 91, 68, 77}));
}

// In the first case the space before the mask token has no id of its own, while the one after it
// stays as 220, which shows that lstrip works on the left side only.
TEST(PretrainedTokenizer, HonoursTheAddedTokenFlags) {
    // lstrip takes the space before "<mask>", rstrip the spaces after "<sep>".
    EXPECT_EQ(small().encode("a <mask> b"), (Ids{64, 50400, 220, 65}));
    // Both spaces go into the token: the result is "a" (64), the separator and "c" (66), with no
    // 220 between them.
    EXPECT_EQ(small().encode("a<sep>  c"), (Ids{64, 50401, 66}));
    // single_word: "[w]" inside a word is plain text.
    EXPECT_EQ(small().encode("[w]"), (Ids{50402}));
    // The five ids are the single bytes x, [, w, ] and y, so a refused match leaves its text to be
    // encoded with its neighbours.
    EXPECT_EQ(small().encode("x[w]y"), (Ids{87, 58, 86, 60, 88}));
    // The letter before the bracket is two bytes in UTF-8 (C3 A9) that merge into token 268. The
    // word test must recognise the whole character, since neither byte is an ASCII letter.
    EXPECT_EQ(small().encode("\u00e9[w]"), (Ids{268, 58, 86, 60})); // a letter outside ASCII too
}

TEST(PretrainedTokenizer, RoundTripsTextOfManyScripts) {
    // The s suffix gives the literals their full length. Without it the last one would end at its
    // NUL and test 3 characters instead of 10.
    for (const std::string& text :
         {"Plain ASCII, with punctuation: (yes)!"s, "Cr\u00e8me br\u00fbl\u00e9e \u00e0 la fran\u00e7aise"s,
          "\u4e2d\u6587\u548c\u65e5\u672c\u8a9e\u3001\ud55c\uad6d\uc5b4"s,
          "\U0001F600 \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E9\U0001F1EA"s,
          "\u0645\u0631\u062d\u0628\u0627 \u05e9\u05dc\u05d5\u05dd"s, "tabs\tand\r\nnew lines\n\n\n"s,
          "\u00a0\u2003\u3000 odd spaces"s, "nul\0inside"s}) {
        EXPECT_EQ(small().decode(small().encode(text)), text) << text;
    }
}

TEST(PretrainedTokenizer, ReadsIllFormedInputAsReplacementCharacters) {
    // The stray byte becomes U+FFFD (bytes EF BF BD: "ï" 171, "¿" 123, "½" 121).
    EXPECT_EQ(small().encode("a\xff"), (Ids{64, 171, 123, 121}));
    // The literal is split because a hexadecimal escape takes as many hex digits as follow it:
    // "\xffb" would be read as one escape, not as a byte and the letter b.
    EXPECT_EQ(small().decode(small().encode("a\xff"
                                            "b")),
              "a\uFFFDb");
}

TEST(PretrainedTokenizer, ShowsACharacterCutAcrossTokensAsReplacementUntilItsLastByte) {
    // "😀" is F0 9F 98 80: "ðŁ" (274) holds the first two bytes, then "ĺ" (246) and "Ģ" (222).
    const Ids emoji = small().encode("\U0001F600");
    // Fatal on mismatch, because the partial decodings below write out these same ids as pieces of
    // the character.
    ASSERT_EQ(emoji, (Ids{274, 246, 222}));
    EXPECT_EQ(small().decode(Ids{274}), "\uFFFD");
    EXPECT_EQ(small().decode(Ids{274, 246}), "\uFFFD"); // one maximal subpart, one U+FFFD
    EXPECT_EQ(small().decode(emoji), "\U0001F600");
    // A lone continuation byte and a cut character are two subparts.
    EXPECT_EQ(small().decode(Ids{222, 274}), "\uFFFD\uFFFD");
    // Text either side is kept.
    EXPECT_EQ(small().decode(Ids{87, 274, 246, 88}), "x\uFFFDy");
    // "中" is "ä¸Ń" (273), a whole character in one token; "ä¸" (272) alone is cut.
    EXPECT_EQ(small().decode(Ids{272}), "\uFFFD");
    EXPECT_EQ(small().decode(Ids{273}), "\u4e2d");
}

// Added tokens decode to their content with nothing put between them; the one space in the
// expected text belongs to token 262.
TEST(PretrainedTokenizer, DecodesAddedTokensAsTheirText) {
    EXPECT_EQ(small().decode(Ids{50258, 50259, 50359, 50363, 262, 50257}),
              "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> the<|endoftext|>");
    EXPECT_EQ(small().decode(Ids{}), "");
    // Ids are not contiguous, so a bound check against the largest one is not enough: an id in a
    // gap has to throw, as a negative one does.
    EXPECT_THROW(small().decode(Ids{50261}), TokenizerError); // between two added tokens
    EXPECT_THROW(small().decode(Ids{-1}), TokenizerError);
}

TEST(PretrainedTokenizer, LooksUpExactTokenText) {
    // U+0120 is the visible character that stands for the space byte (32) in byte-level token
    // text. Lookups use this form, which is why a literal space finds nothing further down.
    EXPECT_EQ(small().tokenToId("\u0120"), 220);
    EXPECT_EQ(small().tokenToId("\u0120the"), 262);
    EXPECT_EQ(small().tokenToId("<|endoftext|>"), 50257);
    EXPECT_EQ(small().tokenToId("<|nocaptions|>"), 50362);
    EXPECT_EQ(small().tokenToId("<|nospeech|>"), std::nullopt);
    EXPECT_EQ(small().tokenToId(" the"), std::nullopt); // token text, not plain text
    EXPECT_EQ(small().tokenToId("<|EN|>"), std::nullopt);
    EXPECT_EQ(small().tokenToId("<|en|> "), std::nullopt);
    EXPECT_EQ(small().tokenToId(""), std::nullopt);
    EXPECT_EQ(small().idToToken(262), "\u0120the");
    EXPECT_EQ(small().idToToken(50364), "<|0.00|>");
    EXPECT_EQ(small().idToToken(50361), std::nullopt);
    EXPECT_EQ(small().idToToken(-5), std::nullopt);
    // Ids 0 to 283 are the 256 byte tokens and the results of the 28 merges. A missing id becomes
    // empty text, which has no id, so the comparison fails and names the id instead of throwing on
    // an empty optional.
    for (TokenId id = 0; id < 284; ++id)
        EXPECT_EQ(small().tokenToId(small().idToToken(id).value_or("")), id) << id;
}

TEST(PretrainedTokenizer, AddsAPrefixSpaceToEachStretchOfTextWhenAsked) {
    {
        SmallFiles files; // the configuration's setting takes precedence over the pre-tokenizer's
        files.config["add_prefix_space"] = true;
        const PretrainedTokenizer tokenizer(files.config, files.data);
        EXPECT_EQ(tokenizer.encode("the"), (Ids{262}));
        EXPECT_EQ(tokenizer.encode(" the"), (Ids{262})); // not doubled
        // The text after the added token is a stretch of its own and gets its own space, giving
        // 262 rather than 83 and 261.
        EXPECT_EQ(tokenizer.encode("<|en|>the"), (Ids{50259, 262}));
        // Empty text has no stretch to prefix, so no lone space token (220) may appear.
        EXPECT_EQ(tokenizer.encode(""), Ids{});
        // Decoding does not take the added space off again, so with this setting a round trip
        // returns the text with a space in front.
        EXPECT_EQ(tokenizer.decode(tokenizer.encode("the")), " the");
    }
    {
        SmallFiles files;
        // With the key gone from the configuration, the pre-tokenizer's own value decides. Left in
        // place, it would take precedence and the next line would prove nothing.
        files.config.erase("add_prefix_space");
        files.data["pre_tokenizer"]["add_prefix_space"] = true;
        EXPECT_EQ(PretrainedTokenizer(files.config, files.data).encode("the"), (Ids{262}));
    }
}

TEST(PretrainedTokenizer, AcceptsTheKnownClassesAndOptionalDefaults) {
    for (const char* tokenizerClass :
         {"WhisperTokenizer", "WhisperTokenizerFast", "GPT2Tokenizer", "GPT2TokenizerFast"}) {
        SmallFiles files;
        files.config["tokenizer_class"] = tokenizerClass;
        EXPECT_NO_THROW(PretrainedTokenizer(files.config, files.data)) << tokenizerClass;
    }
    // From here the changes pile up on one copy, so the tokenizer built at the end lacks all the
    // optional keys at once.
    SmallFiles files;
    // What may be left out, or set to values that change nothing here.
    for (const char* key :
         {"version", "truncation", "padding", "normalizer", "post_processor", "added_tokens"})
        files.data.erase(key);
    for (const char* key : {"dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix",
                            "fuse_unk", "byte_fallback"})
        files.data["model"].erase(key);
    files.data["model"]["ignore_merges"] = false;
    files.data["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
    files.data["decoder"] = {{"type", "ByteLevel"}};
    // Replaces the whole configuration: the class name is enough, and a key such as
    // model_max_length is accepted.
    files.config = {{"tokenizer_class", "GPT2Tokenizer"}, {"model_max_length", 1024}};
    const PretrainedTokenizer tokenizer(files.config, files.data);
    EXPECT_EQ(tokenizer.encode(" the"), (Ids{262}));
    // The added tokens were erased above, so the same text that gave 50259 elsewhere is now six
    // single-byte tokens.
    EXPECT_EQ(tokenizer.encode("<|en|>"), (Ids{27, 91, 68, 77, 91, 29}));
}

// The change is a plain function pointer, which a lambda without captures converts to, so rows can
// be written in place. The last member is a part of the message, not all of it.
struct Refusal {
    const char* name;
    void (*change)(SmallFiles&);
    const char* expectedInMessage;
};

// Each row spoils an otherwise accepted fixture in one way, so the expected text identifies the
// check that fired. Index 28 in the merge rows is the entry just appended after the fixture's 28
// merges (0 to 27); adding a merge to the fixture shifts it.
const Refusal kRefusals[] = {
    {"data not an object", [](SmallFiles& f) { f.data = nlohmann::json::array(); }, "expected an object"},
    {"config not an object", [](SmallFiles& f) { f.config = "WhisperTokenizer"; }, "tokenizer_config.json"},
    {"unknown class", [](SmallFiles& f) { f.config["tokenizer_class"] = "BertTokenizer"; },
     "tokenizer_class"},
    {"no class", [](SmallFiles& f) { f.config.erase("tokenizer_class"); }, "tokenizer_class"},
    {"strict decoding errors", [](SmallFiles& f) { f.config["errors"] = "strict"; }, "errors"},
    {"prefix setting not a Bool", [](SmallFiles& f) { f.config["add_prefix_space"] = 1; },
     "add_prefix_space"},
    {"unknown top-level component", [](SmallFiles& f) { f.data["split_special"] = true; }, "split_special"},
    {"a normalizer",
     [](SmallFiles& f) {
         f.data["normalizer"] = {{"type", "NFC"}};
     },
     "normalizer"},
    {"truncation",
     [](SmallFiles& f) {
         // Leaving this key out is accepted; a value that asks for cutting is not.
         f.data["truncation"] = {{"max_length", 4}};
     },
     "truncation"},
    {"padding",
     [](SmallFiles& f) {
         f.data["padding"] = {{"length", 4}};
     },
     "padding"},
    {"other pre-tokenizer",
     [](SmallFiles& f) {
         f.data["pre_tokenizer"] = {{"type", "Whitespace"}};
     },
     "pre_tokenizer"},
    {"pre-tokenizer sequence",
     [](SmallFiles& f) {
         // The sequence wraps the fixture's own pre-tokenizer, which is accepted when it stands
         // alone.
         f.data["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {f.data["pre_tokenizer"]}}};
     },
     "pre_tokenizer"},
    {"no pre-tokenizer", [](SmallFiles& f) { f.data["pre_tokenizer"] = nullptr; }, "pre_tokenizer"},
    {"pre-tokenizer without the split", [](SmallFiles& f) { f.data["pre_tokenizer"]["use_regex"] = false; },
     "use_regex"},
    {"pre-tokenizer with an unknown key", [](SmallFiles& f) { f.data["pre_tokenizer"]["lowercase"] = true; },
     "lowercase"},
    {"no decoder", [](SmallFiles& f) { f.data.erase("decoder"); }, "decoder"},
    {"other decoder",
     [](SmallFiles& f) {
         f.data["decoder"] = {{"type", "WordPiece"}};
     },
     "decoder.type"},
    {"other post-processor",
     [](SmallFiles& f) {
         f.data["post_processor"] = {{"type", "BertProcessing"}};
     },
     "post_processor"},
    {"other model", [](SmallFiles& f) { f.data["model"]["type"] = "WordPiece"; }, "model.type"},
    {"model without type", [](SmallFiles& f) { f.data["model"].erase("type"); }, "model.type"},
    {"dropout", [](SmallFiles& f) { f.data["model"]["dropout"] = 0.1; }, "dropout"},
    {"subword prefix", [](SmallFiles& f) { f.data["model"]["continuing_subword_prefix"] = "##"; },
     "continuing_subword_prefix"},
    {"word suffix", [](SmallFiles& f) { f.data["model"]["end_of_word_suffix"] = "</w>"; },
     "end_of_word_suffix"},
    {"byte fallback", [](SmallFiles& f) { f.data["model"]["byte_fallback"] = true; }, "byte_fallback"},
    {"ignoring merges", [](SmallFiles& f) { f.data["model"]["ignore_merges"] = true; }, "ignore_merges"},
    {"unknown unk token", [](SmallFiles& f) { f.data["model"]["unk_token"] = "<unk>"; }, "unk_token"},
    {"no vocabulary", [](SmallFiles& f) { f.data["model"].erase("vocab"); }, "model.vocab"},
    {"vocabulary as a list", [](SmallFiles& f) { f.data["model"]["vocab"] = nlohmann::json::array(); },
     "model.vocab"},
    {"duplicate id", [](SmallFiles& f) { f.data["model"]["vocab"]["he"] = 262; }, "used twice"},
    {"negative id", [](SmallFiles& f) { f.data["model"]["vocab"]["xyz"] = -1; }, "negative"},
    {"id past 32 bits", [](SmallFiles& f) { f.data["model"]["vocab"]["xyz"] = 4294967296LL; },
     "out of range"},
    {"fractional id", [](SmallFiles& f) { f.data["model"]["vocab"]["xyz"] = 300.5; }, "integer"},
    {"id as text", [](SmallFiles& f) { f.data["model"]["vocab"]["xyz"] = "300"; }, "integer"},
    {"empty token", [](SmallFiles& f) { f.data["model"]["vocab"][""] = 300; }, "empty"},
    {"a byte without its token", [](SmallFiles& f) { f.data["model"]["vocab"].erase("\u0120"); }, "byte 32"},
    {"no merges", [](SmallFiles& f) { f.data["model"].erase("merges"); }, "model.merges"},
    {"merge naming an unknown token", [](SmallFiles& f) { f.data["model"]["merges"].push_back("q zz"); },
     "model.merges[28]"},
    {"merge making an unknown token", [](SmallFiles& f) { f.data["model"]["merges"].push_back("q z"); },
     "model.merges[28]"},
    {"merge of one token", [](SmallFiles& f) { f.data["model"]["merges"].push_back("ab"); },
     "model.merges[28]"},
    {"merge with two spaces", [](SmallFiles& f) { f.data["model"]["merges"].push_back("a  b"); },
     "model.merges[28]"},
    {"merge of three",
     [](SmallFiles& f) {
         // The braces append one entry that is a list of three, not three entries.
         f.data["model"]["merges"].push_back({"a", "b", "c"});
     },
     "model.merges[28]"},
    {"merge pair not text",
     [](SmallFiles& f) {
         // The first half is valid text, so the path in the message must go on to the second
         // element, [1].
         f.data["model"]["merges"].push_back({"a", 5});
     },
     "model.merges[28][1]"},
    {"same merge twice", [](SmallFiles& f) { f.data["model"]["merges"].push_back("a a"); }, "twice"},
    {"added token taking a vocabulary id", [](SmallFiles& f) { f.data["added_tokens"][1]["id"] = 262; },
     "added_tokens[1].id"},
    {"added token repeating vocabulary text under another id",
     [](SmallFiles& f) { f.data["added_tokens"][1]["content"] = "\u0120the"; }, "added_tokens[1].content"},
    {"same added token twice",
     [](SmallFiles& f) {
         f.data["added_tokens"].push_back(f.data["added_tokens"][2]);
         // A fresh id leaves the repeated content as the only clash; otherwise the duplicate id
         // could also produce a message containing "twice".
         f.data["added_tokens"].back()["id"] = 50500;
     },
     "twice"},
    {"two added tokens with one id", [](SmallFiles& f) { f.data["added_tokens"][3]["id"] = 50259; },
     "used twice"},
    {"empty added token", [](SmallFiles& f) { f.data["added_tokens"][2]["content"] = ""; }, "empty"},
    {"added token without id", [](SmallFiles& f) { f.data["added_tokens"][2].erase("id"); },
     "added_tokens[2].id"},
    {"added token flag not a Bool", [](SmallFiles& f) { f.data["added_tokens"][2]["lstrip"] = 1; }, "lstrip"},
    {"added token with an unknown key", [](SmallFiles& f) { f.data["added_tokens"][2]["weight"] = 1; },
     "weight"},
    {"added tokens not a list", [](SmallFiles& f) { f.data["added_tokens"] = nlohmann::json::object(); },
     "added_tokens"},
};

// Failures are recorded without ending the test, so one run reports on every row. An exception of
// another type, such as one from the JSON library, counts as a failure even though construction
// was refused.
TEST(PretrainedTokenizer, RefusesWhatItDoesNotBuildRatherThanBuildingPart) {
    for (const Refusal& refusal : kRefusals) {
        SmallFiles files;
        refusal.change(files);
        try {
            PretrainedTokenizer tokenizer(files.config, files.data);
            ADD_FAILURE() << refusal.name << ": built";
        } catch (const TokenizerError& error) {
            EXPECT_NE(std::string(error.what()).find(refusal.expectedInMessage), std::string::npos)
                << refusal.name << ": " << error.what();
        } catch (const std::exception& error) {
            ADD_FAILURE() << refusal.name << ": not a TokenizerError: " << error.what();
        }
    }
}

TEST(PretrainedTokenizer, ServesManyThreadsAtOnce) {
    const std::string text = "the caf\u00e9 \u4e2d <|en|> \U0001F600 hello world ";
    // This call also builds the shared tokenizer before any thread starts, so the threads exercise
    // encoding and decoding rather than its construction.
    const Ids expected = small().encode(text);
    std::vector<std::thread> threads;
    // One slot for each thread: they write to different elements, so the counts need no lock.
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                if (small().encode(text) != expected || small().decode(expected) != text) ++mismatches[t];
            }
        });
    }
    // The counts may be read only after every thread has finished; a std::thread destroyed while
    // still joinable would end the program.
    for (auto& thread : threads)
        thread.join();
    for (const int count : mismatches)
        EXPECT_EQ(count, 0);
}

} // namespace
} // namespace vell
