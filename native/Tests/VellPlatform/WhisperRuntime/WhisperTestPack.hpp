#pragma once

// A generated Whisper-like model folder: the three programs with the pinned packs' input and
// output layout at tiny widths, and tokenizer files at the real ids of the small vocabulary.
//
// MelSpectrogram passes the samples through as [1, 160, 1, 3000]; AudioEncoder keeps the first
// 1,500 of them as [1, 1, 1, 1500], so a window's first sample names it. TextDecoder follows a
// script: the logits of a step are row `rows[window][position]` of a table, where the position is
// read from the caches (every step's key update is 1 and value update 2) and cross-checked with
// cache_length, the update mask and the padding mask; any disagreement indexes outside the script
// and fails the run. A row scores ids 0...511 and 50,257...50,400; every other id scores 0.

#include "VellPlatform/CoreMLProgram/CoreMLTestSupport.hpp"
#include "VellPlatform/Tokenizer/TokenizerFixtures.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vell::test {

constexpr int kVocabulary = 51'865;
constexpr int kCacheLength = 224;
constexpr int kLowIds = 512;
constexpr int kHighFirst = 50'257;
constexpr int kHighIds = 144;
constexpr std::size_t kWindowSamples = 480'000;

// Ids of the small vocabulary.
constexpr int kEndOfText = 50'257;
constexpr int kStartOfTranscript = 50'258;
constexpr int kEnglish = 50'259;
constexpr int kGerman = 50'261;
constexpr int kTranslate = 50'358;
constexpr int kTranscribe = 50'359;
constexpr int kNoSpeech = 50'362;
constexpr int kNoTimestamps = 50'363;
constexpr int kFirstTimestamp = 50'364;
constexpr int kHello = 256, kWorld = 257, kThe = 258, kCat = 259;

// One scored row: id to logit; unnamed ids score 0.
using ScriptRow = std::map<int, float>;

struct DecoderScript {
    std::vector<ScriptRow> rows{ScriptRow{}};
    // Per window, per cache position: the row whose logits that step gives (0 when not named).
    std::vector<std::map<int, int>> positions{{}};

    int addRow(ScriptRow row) {
        rows.push_back(std::move(row));
        return static_cast<int>(rows.size()) - 1;
    }
    // From `position` on, the window says `tokens` (each with `logit`), then `end` at its logit.
    void say(int window, int position, const std::vector<int>& tokens, float logit = 20,
             float endLogit = 20) {
        if (static_cast<int>(positions.size()) <= window)
            positions.resize(static_cast<std::size_t>(window) + 1);
        for (const int token : tokens)
            positions[static_cast<std::size_t>(window)][position++] = addRow({{token, logit}});
        positions[static_cast<std::size_t>(window)][position] = addRow({{kEndOfText, endLogit}});
    }
};

inline std::string ints(const std::vector<int>& values) {
    std::string text;
    for (const int v : values)
        text.append(text.empty() ? "" : ", ").append(std::to_string(v));
    return "[" + text + "]";
}

inline std::string melProgram() {
    return R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [480000]> audio) {
            tensor<fp32, [1, 160, 1, 3000]> melspectrogram_features = reshape(x = audio, shape = tensor<int32, [4]>([1, 160, 1, 3000]))[name = string("melspectrogram_features")];
    } -> (melspectrogram_features);
}
)";
}

inline std::string encoderProgram() {
    return R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 160, 1, 3000]> melspectrogram_features) {
            tensor<fp32, [1, 1, 1, 1500]> head = slice_by_index(x = melspectrogram_features, begin = tensor<int32, [4]>([0, 0, 0, 0]), end = tensor<int32, [4]>([1, 1, 1, 1500]))[name = string("head")];
            tensor<fp16, [1, 1, 1, 1500]> encoder_output_embeds = cast(x = head, dtype = string("fp16"))[name = string("encoder_output_embeds")];
    } -> (encoder_output_embeds);
}
)";
}

// The decoder's signature line, so tests can build refused variants by replacing parts of it.
inline std::string decoderSignature() {
    return "func main<ios17>(tensor<int32, [1]> cache_length, tensor<fp16, [1, 224]> "
           "decoder_key_padding_mask, "
           "tensor<fp16, [1, 1, 1, 1500]> encoder_output_embeds, tensor<int32, [1]> input_ids, "
           "tensor<fp16, [1, 2, 1, 224]> key_cache, tensor<fp16, [1, 224]> kv_cache_update_mask, "
           "tensor<fp16, [1, 2, 1, 224]> value_cache)";
}

inline std::string decoderProgram(const DecoderScript& script, uint64_t lowOffset, uint64_t highOffset,
                                  const std::string& signature = decoderSignature()) {
    std::vector<int> map;
    for (const auto& window : script.positions)
        for (int position = 0; position < kCacheLength; ++position) {
            const auto found = window.find(position);
            map.push_back(found == window.end() ? 0 : found->second);
        }
    const std::string rows = std::to_string(script.rows.size());
    const std::string mapSize = std::to_string(map.size());
    const std::string blob = "@model_path/weights/weight.bin";
    return "program(1.0)\n{\n    " + signature + " {\n" + "            tensor<fp16, [" + rows +
           ", 512]> table_low = const()[name = string(\"table_low\"), val = tensor<fp16, [" + rows +
           ", 512]>(BLOBFILE(path = string(\"" + blob + "\"), offset = uint64(" + std::to_string(lowOffset) +
           ")))];\n" + "            tensor<fp16, [" + rows +
           ", 144]> table_high = const()[name = string(\"table_high\"), val = tensor<fp16, [" + rows +
           ", 144]>(BLOBFILE(path = string(\"" + blob + "\"), offset = uint64(" + std::to_string(highOffset) +
           ")))];\n" + "            tensor<int32, [" + mapSize +
           "]> script = const()[name = string(\"script\"), val = tensor<int32, [" + mapSize + "]>(" +
           ints(map) + ")];\n" +
           R"(            tensor<fp16, []> key_sum = reduce_sum(x = key_cache)[name = string("key_sum")];
            tensor<fp16, []> value_sum = reduce_sum(x = value_cache)[name = string("value_sum")];
            tensor<fp16, []> cache_sum = add(x = key_sum, y = value_sum)[name = string("cache_sum")];
            tensor<fp16, []> steps_seen = real_div(x = cache_sum, y = fp16(6.0))[name = string("steps_seen")];
            tensor<int32, []> seen = cast(x = steps_seen, dtype = string("int32"))[name = string("seen")];
            tensor<bool, [1, 224]> open_keys = greater_equal(x = decoder_key_padding_mask, y = fp16(-1.0))[name = string("open_keys")];
            tensor<fp16, [1, 224]> open_values = cast(x = open_keys, dtype = string("fp16"))[name = string("open_values")];
            tensor<fp16, []> open_sum = reduce_sum(x = open_values)[name = string("open_sum")];
            tensor<int32, []> open = cast(x = open_sum, dtype = string("int32"))[name = string("open")];
            tensor<int32, [1]> written = reduce_argmax(x = kv_cache_update_mask, axis = int32(1))[name = string("written")];
            tensor<int32, [1]> d_seen = sub(x = seen, y = cache_length)[name = string("d_seen")];
            tensor<int32, [1]> d_open_1 = sub(x = open, y = cache_length)[name = string("d_open_1")];
            tensor<int32, [1]> d_open = sub(x = d_open_1, y = int32(1))[name = string("d_open")];
            tensor<int32, [1]> d_written = sub(x = written, y = cache_length)[name = string("d_written")];
            tensor<int32, [1]> d_1 = add(x = d_seen, y = d_open)[name = string("d_1")];
            tensor<int32, [1]> d_2 = add(x = d_1, y = d_written)[name = string("d_2")];
            tensor<int32, [1]> fault = mul(x = d_2, y = int32(100000))[name = string("fault")];
            tensor<fp16, [1, 1, 1, 1]> first = slice_by_index(x = encoder_output_embeds, begin = tensor<int32, [4]>([0, 0, 0, 0]), end = tensor<int32, [4]>([1, 1, 1, 1]))[name = string("first")];
            tensor<fp16, [1]> first_flat = reshape(x = first, shape = tensor<int32, [1]>([1]))[name = string("first_flat")];
            tensor<fp16, [1]> first_scaled = mul(x = first_flat, y = fp16(10.0))[name = string("first_scaled")];
            tensor<fp16, [1]> first_shifted = add(x = first_scaled, y = fp16(0.5))[name = string("first_shifted")];
            tensor<fp16, [1]> first_floor = floor(x = first_shifted)[name = string("first_floor")];
            tensor<int32, [1]> window = cast(x = first_floor, dtype = string("int32"))[name = string("window")];
            tensor<int32, [1]> window_base = mul(x = window, y = int32(224))[name = string("window_base")];
            tensor<int32, [1]> at_1 = add(x = window_base, y = cache_length)[name = string("at_1")];
            tensor<int32, [1]> at = add(x = at_1, y = fault)[name = string("at")];
            tensor<int32, [1]> row = gather(x = script, indices = at, axis = int32(0))[name = string("row")];
            tensor<fp16, [1, 512]> low = gather(x = table_low, indices = row, axis = int32(0))[name = string("low")];
            tensor<fp16, [1, 144]> high = gather(x = table_high, indices = row, axis = int32(0))[name = string("high")];
            tensor<fp16, [1, 49745]> gap = fill(shape = tensor<int32, [2]>([1, 49745]), value = fp16(0.0))[name = string("gap")];
            tensor<fp16, [1, 1464]> tail = fill(shape = tensor<int32, [2]>([1, 1464]), value = fp16(0.0))[name = string("tail")];
            tensor<fp16, [1, 51865]> flat = concat(values = (low, gap, high, tail), axis = int32(1), interleave = bool(false))[name = string("flat")];
            tensor<fp16, [1, 1, 51865]> logits = reshape(x = flat, shape = tensor<int32, [3]>([1, 1, 51865]))[name = string("logits")];
            tensor<fp16, [1, 2, 1, 1]> key_cache_updates = fill(shape = tensor<int32, [4]>([1, 2, 1, 1]), value = fp16(1.0))[name = string("key_cache_updates")];
            tensor<fp16, [1, 2, 1, 1]> value_cache_updates = fill(shape = tensor<int32, [4]>([1, 2, 1, 1]), value = fp16(2.0))[name = string("value_cache_updates")];
    } -> (logits, key_cache_updates, value_cache_updates);
}
)";
}

// metadata.json naming every input and output of a program's signature.
inline std::string metadataFor(const std::vector<std::string>& inputs,
                               const std::vector<std::string>& outputs) {
    nlohmann::json in = nlohmann::json::array(), out = nlohmann::json::array();
    for (const auto& name : inputs)
        in.push_back({{"name", name}});
    for (const auto& name : outputs)
        out.push_back({{"name", name}});
    return nlohmann::json::array({{{"inputSchema", in}, {"outputSchema", out}}}).dump();
}

inline void writeDecoder(const std::filesystem::path& root, const DecoderScript& script,
                         const std::string& signature = decoderSignature()) {
    std::vector<float> low, high;
    for (const ScriptRow& row : script.rows) {
        std::vector<float> l(kLowIds, 0.0f), h(kHighIds, 0.0f);
        for (const auto& [id, logit] : row) {
            if (id < kLowIds)
                l[static_cast<std::size_t>(id)] = logit;
            else if (id >= kHighFirst && id < kHighFirst + kHighIds)
                h[static_cast<std::size_t>(id - kHighFirst)] = logit;
            else
                throw std::logic_error("the script cannot score id " + std::to_string(id));
        }
        low.insert(low.end(), l.begin(), l.end());
        high.insert(high.end(), h.begin(), h.end());
    }
    WeightFileBuilder weights;
    const uint64_t lowOffset = weights.addHalves(low);
    const uint64_t highOffset = weights.addHalves(high);
    const auto folder = root / "TextDecoder.mlmodelc";
    writeFile(folder / "weights" / "weight.bin", weights.bytes());
    writeFile(folder / "model.mil", decoderProgram(script, lowOffset, highOffset, signature));
    // The inputs are the names the signature declares, whatever a variant made of it.
    std::vector<std::string> inputs;
    for (std::size_t at = signature.find("> "); at != std::string::npos; at = signature.find("> ", at)) {
        at += 2;
        const std::size_t end = signature.find_first_of(",)", at);
        inputs.push_back(signature.substr(at, end - at));
    }
    writeFile(folder / "metadata.json",
              metadataFor(inputs, {"logits", "key_cache_updates", "value_cache_updates"}));
}

inline void writeFrontEnd(const std::filesystem::path& root) {
    writeFile(root / "MelSpectrogram.mlmodelc" / "model.mil", melProgram());
    writeFile(root / "MelSpectrogram.mlmodelc" / "metadata.json",
              metadataFor({"audio"}, {"melspectrogram_features"}));
    writeFile(root / "AudioEncoder.mlmodelc" / "model.mil", encoderProgram());
    writeFile(root / "AudioEncoder.mlmodelc" / "metadata.json",
              metadataFor({"melspectrogram_features"}, {"encoder_output_embeds"}));
}

// tokenizer.json of the small vocabulary: byte tokens ("Ġ" at 220), " hello", " world", " the",
// " cat" at 256...259, plain tokens up to 50,256, then the added tokens from "<|endoftext|>"
// (50,257) through 99 languages to "<|30.00|>" (51,864).
inline std::string tokenizerText() {
    nlohmann::json vocab = nlohmann::json::object();
    int id = 0;
    for (const auto& character : TokenizerFixtures::byteCharactersInIdOrder())
        vocab[character] = id++;
    for (const char* word : {"\xC4\xA0hello", "\xC4\xA0world", "\xC4\xA0the",
                             "\xC4\xA0"
                             "cat",
                             "he"})
        vocab[word] = id++;
    while (id <= 50'256) {
        vocab["plain" + std::to_string(id)] = id;
        ++id;
    }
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
    for (std::size_t index = 0; index < 99; ++index)
        add("<|" + std::string(TokenizerFixtures::kLanguageCodes[index]) + "|>");
    for (const char* name : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>",
                             "<|nospeech|>", "<|notimestamps|>"})
        add(name);
    for (int step = 0; step <= 1500; ++step) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "<|%d.%02d|>", step * 2 / 100, step * 2 % 100);
        add(stamp);
    }
    const nlohmann::json data = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer", nullptr},
        {"pre_tokenizer",
         {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
        {"post_processor", nullptr},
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
          {"merges", nlohmann::json::array({"h e"})}}}};
    return data.dump();
}

inline std::string tokenizerConfigText() {
    return nlohmann::json{
        {"tokenizer_class", "WhisperTokenizer"}, {"errors", "replace"}, {"add_prefix_space", false}}
        .dump();
}

} // namespace vell::test
