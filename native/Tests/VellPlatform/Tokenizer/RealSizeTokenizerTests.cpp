/*
 * Checks PretrainedTokenizer against a generated tokenizer of Whisper's full size. One
 * function-local copy of the generated files feeds one tokenizer, and the tests share both, so the
 * costly build happens once per process. The first test pins the id layout, the second compares
 * encoding with a slow merge loop written here, and the third sends a prompt with added tokens
 * through encode and back through decode.
 */
#include "VellPlatform/Tokenizer/PretrainedTokenizer.hpp"

#include "Base/JsonRead.hpp"
#include "TokenizerFixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vell {
namespace {

using Ids = std::vector<TokenId>;

const TokenizerFixtures::Generated& files() {
    static const auto generated = TokenizerFixtures::realSizeWhisperTokenizer();
    return generated;
}

// Built once from the text of the files, as the recognition worker reads them.
const PretrainedTokenizer& realSize() {
    // Calls files() during its own initialisation, so the generated text exists before the first
    // parse, whichever test runs first.
    static const PretrainedTokenizer tokenizer(parseJson(files().configText), parseJson(files().dataText));
    return tokenizer;
}

TEST(RealSizeTokenizer, LoadsAFileOfTheRealSizeAndLayout) {
    EXPECT_GT(files().dataText.size(), 2'000'000u);
    EXPECT_EQ(files().data["model"]["merges"].size(), 50'000u);

    // The space byte 0x20 comes after 188 printable bytes and the 32 control bytes 0x00 to 0x1F,
    // which gives 188 + 32 = 220.
    EXPECT_EQ(realSize().tokenToId("\u0120"), 220);
    EXPECT_EQ(realSize().tokenToId("<|endoftext|>"), 50257);
    EXPECT_EQ(realSize().tokenToId("<|yue|>"), 50358);
    // Two tokens from 50257, then 100 languages up to 50358 and five named tokens put this one at
    // 50364.
    EXPECT_EQ(realSize().tokenToId("<|notimestamps|>"), 50364);
    EXPECT_EQ(realSize().tokenToId("<|0.00|>"), 50365);
    // The 1,501 timestamps start at 50365, so the last is 50365 + 1500 = 51865 and the next id has
    // no token.
    EXPECT_EQ(realSize().idToToken(51865), "<|30.00|>");
    EXPECT_EQ(realSize().idToToken(51866), std::nullopt);
    // Every id from 0 to 51,865 is one token, and each looks up back to itself.
    for (TokenId id = 0; id <= 51865; ++id) {
        const auto token = realSize().idToToken(id);
        ASSERT_TRUE(token) << id;
        ASSERT_EQ(realSize().tokenToId(*token), id) << id;
    }
}

// The original GPT-2 loop, plain and slow: merge every occurrence of the best-ranked pair, repeat.
std::vector<std::string>
referenceMerge(std::vector<std::string> word,
               const std::map<std::pair<std::string, std::string>, std::size_t>& ranks) {
    while (word.size() > 1) {
        std::size_t bestRank = SIZE_MAX;
        std::pair<std::string, std::string> best;
        for (std::size_t i = 0; i + 1 < word.size(); ++i) {
            const auto found = ranks.find({word[i], word[i + 1]});
            if (found != ranks.end() && found->second < bestRank) {
                bestRank = found->second;
                best = found->first;
            }
        }
        // No neighbouring pair has a rank, so the word is final.
        if (bestRank == SIZE_MAX) break;
        std::vector<std::string> merged;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (i + 1 < word.size() && word[i] == best.first && word[i + 1] == best.second) {
                merged.push_back(word[i] + word[i + 1]);
                // Skips the right half just merged, so occurrences do not overlap: a a a with the
                // pair (a, a) becomes aa a.
                ++i;
            } else {
                merged.push_back(word[i]);
            }
        }
        word = std::move(merged);
    }
    return word;
}

TEST(RealSizeTokenizer, MergesWordsAsThePlainReferenceLoopDoes) {
    std::map<std::pair<std::string, std::string>, std::size_t> ranks;
    const auto& merges = files().data["model"]["merges"];
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
        const auto text = merges[rank].get<std::string>();
        const auto space = text.find(' ');
        // The position in the list is the priority, so a lower rank merges first.
        ranks[{text.substr(0, space), text.substr(space + 1)}] = rank;
    }
    // Every seventh word of the vocabulary (its "Ġ" read as a space), and each one twice over.
    int checked = 0;
    for (const auto& item : files().data["model"]["vocab"].items()) {
        const TokenId id = item.value().get<TokenId>();
        // Leaves out the byte tokens and the last plain token, which no merge makes. The multiples
        // of 7 from 259 to 50253 remain, 7,143 words, hence the bound of 7000 below.
        if (id < 256 || id >= 50256 || id % 7 != 0) continue;
        std::vector<std::string> characters;
        std::string text;
        for (std::size_t at = 0; at < item.key().size();) {
            // The keys that get this far hold ASCII letters and the two-byte "Ġ", so a first byte
            // of 0x80 or more means a length of 2.
            const std::size_t length = static_cast<unsigned char>(item.key()[at]) < 0x80 ? 1 : 2;
            characters.push_back(item.key().substr(at, length));
            text += length == 1 ? item.key().substr(at, 1) : std::string(" ");
            at += length;
        }
        for (int twice = 0; twice < 2; ++twice) {
            Ids expected;
            for (const auto& token : referenceMerge(characters, ranks))
                expected.push_back(realSize().tokenToId(token).value_or(-1));
            ASSERT_EQ(realSize().encode(text), expected) << item.key();
            const std::vector<std::string> once = characters;
            // The doubled word need not be a vocabulary entry, so encode cannot pass by looking up
            // the whole word.
            characters.insert(characters.end(), once.begin(), once.end());
            text += text;
            if (text.front() == ' ') break; // " ab ab" is two words
        }
        ++checked;
    }
    EXPECT_GT(checked, 7000);
}

TEST(RealSizeTokenizer, RoundTripsAWhisperPrompt) {
    const std::string prompt = "<|startoftranscript|><|de|><|transcribe|><|0.00|> Guten Tag, wie geht's? "
                               "Caf\u00e9 \u4e2d\u6587 \U0001F600<|1.52|><|endoftext|>";
    const Ids ids = realSize().encode(prompt);
    EXPECT_EQ(ids.front(), 50258);
    // "de" is the third language code, so its id is 50259 + 2 = 50261.
    EXPECT_EQ(ids[1], 50261);
    EXPECT_EQ(ids.back(), 50257);
    EXPECT_EQ(realSize().decode(ids), prompt);
}

} // namespace
} // namespace vell
