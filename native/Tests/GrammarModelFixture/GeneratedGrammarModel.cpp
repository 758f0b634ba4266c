#include "GeneratedGrammarModel.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace vell::test {

namespace {

// GGUF version 3, little-endian, data aligned to 32 bytes.
enum ValueType : std::uint32_t { u32 = 4, i32 = 5, f32 = 6, boolean = 7, string = 8, array = 9 };
constexpr std::size_t alignment = 32;

class Writer {
  public:
    template <typename T> void raw(T value) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        out.append(bytes, sizeof(T));
    }
    void text(const std::string& value) {
        raw<std::uint64_t>(value.size());
        out += value;
    }
    void key(const std::string& name, ValueType type) {
        text(name);
        raw<std::uint32_t>(type);
    }
    void pad() {
        while (out.size() % alignment != 0) {
            out.push_back('\0');
        }
    }
    std::string out;
};

struct Tensor {
    std::string name;
    std::vector<std::uint64_t> shape; // innermost first
    std::vector<float> data;
};

Tensor tensor(std::string name, std::vector<std::uint64_t> shape, float fill = 0.0f) {
    std::size_t count = 1;
    for (auto n : shape) {
        count *= n;
    }
    return {std::move(name), std::move(shape), std::vector<float>(count, fill)};
}

// SentencePiece marks spaces with U+2581.
std::string pieceText(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') {
            out += "\xE2\x96\x81";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<int> byteToken(const std::string& entry) {
    if (entry.size() == 6 && entry.rfind("<0x", 0) == 0 && entry[5] == '>') {
        return GeneratedGrammarModel::firstByteID +
               static_cast<int>(std::strtol(entry.substr(3, 2).c_str(), nullptr, 16));
    }
    return std::nullopt;
}

} // namespace

void GeneratedGrammarModel::write(const std::filesystem::path& path) const {
    std::vector<std::string> tokens = {"<unk>", "<bos>", "<eos>", "<start_of_turn>", "<end_of_turn>"};
    std::vector<std::int32_t> types = {2, 3, 3, 3, 3};
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        tokens.emplace_back(name);
        types.push_back(6);
    }
    std::vector<int> chain; // the answer's token ids in order
    for (const auto& entry : answer) {
        if (auto id = byteToken(entry)) {
            chain.push_back(*id);
        } else if (std::find(tokens.begin(), tokens.end(), pieceText(entry)) != tokens.end()) {
            // llama.cpp refuses such a vocabulary with an assertion that ends the process.
            throw std::invalid_argument("repeated answer token: " + entry);
        } else {
            chain.push_back(static_cast<int>(tokens.size()));
            tokens.push_back(pieceText(entry));
            types.push_back(1);
        }
    }
    for (const auto& extra : extraTokens) {
        tokens.push_back(extra);
        types.push_back(1);
    }
    const auto vocabulary = static_cast<int>(tokens.size());
    std::vector<float> scores(tokens.size(), 0.0f);

    // Successors: every token ends the text unless the chain says otherwise.
    std::vector<int> successor(tokens.size(), eosID);
    const int lineFeed = firstByteID + '\n';
    int previous = lineFeed;
    for (int id : chain) {
        successor[static_cast<std::size_t>(previous)] = id;
        previous = id;
    }
    switch (ending) {
    case Ending::endOfTurn:
        successor[static_cast<std::size_t>(previous)] = endOfTurnID;
        break;
    case Ending::endOfText:
        successor[static_cast<std::size_t>(previous)] = eosID;
        break;
    case Ending::loop:
        successor[static_cast<std::size_t>(previous)] = chain.empty() ? lineFeed : chain.front();
        break;
    }

    const int width = ((std::max(vocabulary, minimumWidth) + 63) / 64) * 64;
    const int heads = width / 64;
    const auto w = static_cast<std::uint64_t>(width);
    const auto v = static_cast<std::uint64_t>(vocabulary);
    const auto ff = static_cast<std::uint64_t>(feedForward);

    std::vector<Tensor> tensors;
    Tensor embedding = tensor("token_embd.weight", {w, v});
    Tensor output = tensor("output.weight", {w, v});
    // After the final RMS norm a one-hot vector has the value sqrt(width) at its index.
    const float gap = 30.0f / std::sqrt(static_cast<float>(width));
    for (std::size_t id = 0; id < tokens.size(); ++id) {
        embedding.data[id * w + id] = 1.0f;
        output.data[static_cast<std::size_t>(successor[id]) * w + id] = gap;
    }
    tensors.push_back(std::move(embedding));
    tensors.push_back(tensor("output_norm.weight", {w}, 1.0f));
    tensors.push_back(std::move(output));
    tensors.push_back(tensor("blk.0.attn_norm.weight", {w}, 1.0f));
    tensors.push_back(tensor("blk.0.attn_q.weight", {w, w}));
    tensors.push_back(tensor("blk.0.attn_k.weight", {w, w}));
    tensors.push_back(tensor("blk.0.attn_v.weight", {w, w}));
    tensors.push_back(tensor("blk.0.attn_output.weight", {w, w}));
    tensors.push_back(tensor("blk.0.ffn_norm.weight", {w}, 1.0f));
    tensors.push_back(tensor("blk.0.ffn_gate.weight", {w, ff}));
    tensors.push_back(tensor("blk.0.ffn_down.weight", {ff, w}));
    tensors.push_back(tensor("blk.0.ffn_up.weight", {w, ff}));

    Writer g;
    g.out += "GGUF";
    g.raw<std::uint32_t>(3);
    g.raw<std::uint64_t>(tensors.size());
    const std::uint64_t keyCount = chatTemplate ? 20 : 19;
    g.raw<std::uint64_t>(keyCount);

    auto u32Key = [&](const std::string& name, std::uint32_t value) {
        g.key(name, u32);
        g.raw(value);
    };
    g.key("general.architecture", string);
    g.text("llama");
    g.key("general.name", string);
    g.text("generated cleanup fixture");
    u32Key("llama.context_length", 4096);
    u32Key("llama.embedding_length", static_cast<std::uint32_t>(width));
    u32Key("llama.block_count", 1);
    u32Key("llama.feed_forward_length", static_cast<std::uint32_t>(feedForward));
    u32Key("llama.attention.head_count", static_cast<std::uint32_t>(heads));
    u32Key("llama.attention.head_count_kv", static_cast<std::uint32_t>(heads));
    g.key("llama.attention.layer_norm_rms_epsilon", f32);
    g.raw(1e-5f);
    u32Key("llama.rope.dimension_count", 64);
    u32Key("llama.vocab_size", static_cast<std::uint32_t>(vocabulary));
    g.key("tokenizer.ggml.model", string);
    g.text("llama");
    g.key("tokenizer.ggml.tokens", array);
    g.raw<std::uint32_t>(string);
    g.raw<std::uint64_t>(tokens.size());
    for (const auto& token : tokens) {
        g.text(token);
    }
    g.key("tokenizer.ggml.scores", array);
    g.raw<std::uint32_t>(f32);
    g.raw<std::uint64_t>(scores.size());
    for (float s : scores) {
        g.raw(s);
    }
    g.key("tokenizer.ggml.token_type", array);
    g.raw<std::uint32_t>(i32);
    g.raw<std::uint64_t>(types.size());
    for (auto t : types) {
        g.raw(t);
    }
    u32Key("tokenizer.ggml.bos_token_id", bosID);
    u32Key("tokenizer.ggml.eos_token_id", eosID);
    u32Key("tokenizer.ggml.unknown_token_id", unknownID);
    g.key("tokenizer.ggml.add_bos_token", boolean);
    g.raw<std::uint8_t>(1);
    if (chatTemplate) {
        g.key("tokenizer.chat_template", string);
        g.text(*chatTemplate);
    }

    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        g.text(t.name);
        g.raw<std::uint32_t>(static_cast<std::uint32_t>(t.shape.size()));
        for (auto n : t.shape) {
            g.raw(n);
        }
        g.raw<std::uint32_t>(0); // F32
        g.raw(offset);
        offset += t.data.size() * sizeof(float);
        offset = (offset + alignment - 1) / alignment * alignment;
    }
    g.pad();
    for (const auto& t : tensors) {
        g.out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float));
        g.pad();
    }

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(g.out.data(), static_cast<std::streamsize>(g.out.size()));
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

TemporaryModelFolder::TemporaryModelFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vell-grammar-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TemporaryModelFolder::~TemporaryModelFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace vell::test
