/*
 * Builds a byte-level BPE tokenizer and its configuration in memory, both as JSON values and as
 * text, and offers a helper that reads a whole file. Ids come from one running count: byte
 * characters, pieces joined by merges, one token without a merge, then the added tokens. The order
 * of these steps therefore decides the ids and must not change. The random choices start from a
 * fixed seed, so repeated runs give the same vocabulary and merges.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// Tokenizer files for tests and benchmarks: the small committed fixture, and a generated one of
// the real Whisper size and layout (51,866 ids, 50,000 merges, added tokens from 50,257).
namespace vell::TokenizerFixtures {

// Throws instead of returning an empty string, so a wrong path fails here and not later as a JSON
// error.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The GPT-2 byte alphabet in base-id order: printable Latin-1 bytes first, then the rest.
inline std::vector<std::string> byteCharactersInIdOrder() {
    std::vector<std::string> out;
    const auto utf8 = [](unsigned c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            // Two bytes are enough up to 0x7FF, and the largest value passed here is 0x143. For
            // example 0x120 becomes 0xC4 0xA0.
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return s;
    };
    // The three ranges hold 94 + 12 + 82 = 188 bytes, so the other 68 take the ids from 188 to
    // 255.
    const auto printable = [](unsigned b) {
        return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    for (unsigned b = 0; b < 256; ++b)
        if (printable(b)) out.push_back(utf8(b));
    // Bytes outside those ranges take characters from U+0100 upwards in byte order. The space,
    // 0x20, is the 33rd of them and so becomes U+0120, "Ġ".
    unsigned next = 0x100;
    for (unsigned b = 0; b < 256; ++b)
        if (!printable(b)) out.push_back(utf8(next++));
    return out;
}

// Whisper's language codes, in its order (large-v3 has the hundredth, "yue").
inline constexpr std::array<std::string_view, 100> kLanguageCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar",  "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th",  "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",  "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km",  "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps",  "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "ln", "ha", "ba", "jw", "su", "haw", "yue"};

struct Generated {
    nlohmann::json config;
    nlohmann::json data;
    std::string configText;
    std::string dataText;
};

// A byte-level BPE of the real size: 256 byte tokens, 50,000 merges of lower-case words with and
// without a leading "Ġ", one more plain token up to id 50,256, then Whisper's added tokens from
// "<|endoftext|>" (50,257) to the last timestamp "<|30.00|>" (51,865).
inline Generated realSizeWhisperTokenizer() {
    const std::vector<std::string> bytes = byteCharactersInIdOrder();
    nlohmann::json vocab = nlohmann::json::object();
    // Keeps one text from being made twice, which would overwrite its id in the vocabulary and
    // leave a gap in the ids.
    std::unordered_set<std::string> known;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        vocab[bytes[i]] = i;
        known.insert(bytes[i]);
    }
    std::vector<std::string> pieces;
    for (char c = 'a'; c <= 'z'; ++c)
        pieces.emplace_back(1, c);
    // Sits at index 26, right after the letters, so random(26) below cannot pick it.
    pieces.emplace_back("\xC4\xA0"); // "Ġ"
    nlohmann::json merges = nlohmann::json::array();
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    const auto random = [&state](std::size_t bound) {
        // A xorshift step: a state that is not zero never becomes zero, so the generator cannot
        // get stuck.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::size_t>(state % bound);
    };
    std::size_t id = bytes.size();
    while (merges.size() < 50'000) {
        // Short pieces are picked more often, as in real merge lists.
        const std::size_t pick = random(pieces.size());
        // The second draw is bounded by the first, which favours low indices, where the single
        // letters are. If pick is 9, left is one of the pieces 0 to 9.
        const std::string& left = pieces[random(pick + 1)];
        // In about 26 of 27 draws the right half is a single letter, otherwise a piece from the
        // whole list.
        const std::string& right = pieces[random(27) < 26 ? random(26) : random(pieces.size())];
        if (right == "\xC4\xA0" || right.rfind("\xC4\xA0", 0) == 0) continue; // "Ġ" only leads
        std::string merged = left + right;
        // The limit counts bytes, so "Ġ" takes two of the 14. A skipped pick uses no id, and the
        // loop goes on until the merge count is reached.
        if (merged.size() > 14 || known.contains(merged)) continue;
        merges.push_back(left + " " + right);
        vocab[merged] = id++;
        known.insert(merged);
        // Comes last because left and right refer into pieces, and growing the vector can move its
        // strings.
        pieces.push_back(std::move(merged));
    }
    // The 256 bytes and 50,000 merges use the ids up to 50,255, so this takes 50,256 and the added
    // tokens start right after it.
    vocab["\xC4\xA0\xC4\xA0\xC4\xA0\xC4\xA0"] = id++; // a token no merge makes
    nlohmann::json added = nlohmann::json::array();
    const auto add = [&added, &id](const std::string& content) {
        added.push_back({{"id", id++},
                         {"content", content},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    };
    add("<|endoftext|>");
    add("<|startoftranscript|>");
    for (const auto code : kLanguageCodes)
        add("<|" + std::string(code) + "|>");
    for (const char* name :
         {"translate", "transcribe", "startoflm", "startofprev", "nospeech", "notimestamps"})
        add("<|" + std::string(name) + "|>");
    // Steps of 0.02 from 0 to 30: step 76 gives "<|1.52|>". Fixed notation with two decimals keeps
    // the zeros, as in "<|0.00|>".
    for (int step = 0; step <= 1500; ++step) {
        std::ostringstream stamp;
        stamp.setf(std::ios::fixed);
        stamp.precision(2);
        stamp << step * 0.02;
        add("<|" + stamp.str() + "|>");
    }

    Generated out;
    out.data = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}}},
        {"decoder",
         {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"vocab", vocab},
          {"merges", merges}}}};
    out.config = {
        {"tokenizer_class", "WhisperTokenizer"}, {"errors", "replace"}, {"add_prefix_space", false}};
    // Dumped after the JSON values are finished, so the text and the values agree.
    out.dataText = out.data.dump(2);
    out.configText = out.config.dump(2);
    return out;
}

} // namespace vell::TokenizerFixtures
