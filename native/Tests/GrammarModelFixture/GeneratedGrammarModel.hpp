#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vell::test {

// A tiny llama-architecture GGUF model whose answer is fixed: every weight of its one layer is
// zero and the token embeddings are one-hot, so each position's logits depend only on its own
// token and the output matrix is a table of successors. The prompt's last token (the line feed
// after "model") is followed by `answer`, one token per entry, then by `ending`. A wide logit gap
// keeps sampling at any ordinary temperature deterministic.
//
// The vocabulary is SentencePiece-style: <unk>, <bos>, <eos>, <start_of_turn>, <end_of_turn>,
// the 256 byte tokens "<0x00>".."<0xFF>", then one token per answer entry (spaces stored as
// U+2581), so text the model reads is spelled in bytes.
struct GeneratedGrammarModel {
    enum class Ending { endOfTurn, endOfText, loop };

    static constexpr int unknownID = 0;
    static constexpr int bosID = 1;
    static constexpr int eosID = 2;
    static constexpr int startOfTurnID = 3;
    static constexpr int endOfTurnID = 4;
    static constexpr int firstByteID = 5;

    static constexpr const char* gemmaTemplate =
        "{{ bos_token }}{% for message in messages %}<start_of_turn>{{ message['role'] }}\n"
        "{{ message['content'] | trim }}<end_of_turn>\n{% endfor %}<start_of_turn>model\n";

    // Each entry is one token: "<0xNN>" names a byte token, anything else is a text token. Every
    // token has one successor, so no entry may repeat (write() throws std::invalid_argument).
    std::vector<std::string> answer;
    // Text tokens added after the answer's, written exactly as given and never sampled. Nothing
    // checks them, so they can spell a vocabulary that repeats a token's text.
    std::vector<std::string> extraTokens;
    Ending ending = Ending::endOfTurn;
    // Absent: the file has no chat template.
    std::optional<std::string> chatTemplate = std::string(gemmaTemplate);
    // Embedding width: at least the vocabulary size, rounded up to 64; more makes a bigger file.
    int minimumWidth = 0;
    int feedForward = 64;

    // Writes the model; throws std::runtime_error when the file cannot be written.
    void write(const std::filesystem::path& path) const;
};

// A fresh folder under /tmp, removed with everything in it.
class TemporaryModelFolder {
  public:
    TemporaryModelFolder();
    ~TemporaryModelFolder();
    TemporaryModelFolder(const TemporaryModelFolder&) = delete;
    TemporaryModelFolder& operator=(const TemporaryModelFolder&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  private:
    std::filesystem::path path_;
};

} // namespace vell::test
