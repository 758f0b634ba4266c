#include "FuzzTargets.hpp"

#include "Base/Base64.hpp"
#include "Base/JsonDecodingError.hpp"
#include "Base/JsonEncodingError.hpp"
#include "Base/JsonRead.hpp"
#include "Base/JsonWriter.hpp"
#include "Base/Utf8.hpp"
#include "Capture/AudioDeviceSnapshot.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "Protocols/AudioWorkerEvent.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"
#include "VellPlatform/Tokenizer/PretrainedTokenizer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdlib.h>
#include <string>

namespace vell::Fuzz {

namespace {

bool holdsNonFinite(const nlohmann::json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (holdsNonFinite(item)) return true;
    return false;
}

// The strict JSON layer: what parses writes out as text that parses to the same value. A number
// too large for a double is the one documented refusal on writing.
void json(const std::uint8_t* data, std::size_t size) {
    nlohmann::json value;
    try {
        value = parseJson(bytes(data, size));
    } catch (const JsonDecodingError&) {
        return;
    }
    std::string written;
    try {
        written = writeJson(value);
    } catch (const JsonEncodingError&) {
        VELL_FUZZ_CHECK(holdsNonFinite(value));
        return;
    }
    const nlohmann::json again = parseJson(written);
    VELL_FUZZ_CHECK(again == value);
    // Not the same text every time: -0.0 is written "-0", which reads back as the integer 0.
    VELL_FUZZ_CHECK(parseJson(writeJson(again)) == value);
    VELL_FUZZ_CHECK(isValidUtf8(written));
}

// Strict Base64 has one text per byte string: what decodes encodes back to the same text.
void base64(const std::uint8_t* data, std::size_t size) {
    const auto decoded = Base64::decode(bytes(data, size));
    if (!decoded) return;
    VELL_FUZZ_CHECK(Base64::encode(*decoded) == bytes(data, size));
}

// A wire message: what decodes encodes to a line that decodes to the same message, and the
// encoding is stable. Only the documented decoding error may escape.
template <typename Message> void wireMessage(const std::uint8_t* data, std::size_t size) {
    std::optional<Message> decoded;
    try {
        decoded.emplace(Message::decode(bytes(data, size)));
    } catch (const JsonDecodingError&) {
        return;
    }
    const std::string line = decoded->encode();
    VELL_FUZZ_CHECK(line.find('\n') == std::string::npos);
    const Message again = Message::decode(line);
    if constexpr (requires { again == *decoded; }) VELL_FUZZ_CHECK(again == *decoded);
    VELL_FUZZ_CHECK(again.encode() == line);
}

const std::string kSample = "The caf\xC3\xA9 <|en|> \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 it's 42!";

// tokenizer.json as it comes from a model folder, with a fixed configuration: either a typed
// refusal, or a tokenizer whose every encoded id looks up and decodes.
void tokenizerFile(const std::uint8_t* data, std::size_t size) {
    static const nlohmann::json config = {{"tokenizer_class", "WhisperTokenizer"}};
    std::optional<PretrainedTokenizer> tokenizer;
    try {
        tokenizer.emplace(config, parseJson(bytes(data, size)));
    } catch (const JsonDecodingError&) {
        return;
    } catch (const TokenizerError&) {
        return;
    }
    const std::vector<TokenId> ids = tokenizer->encode(kSample);
    for (const TokenId id : ids) {
        const auto token = tokenizer->idToToken(id);
        VELL_FUZZ_CHECK(token.has_value());
        VELL_FUZZ_CHECK(tokenizer->tokenToId(*token) == id);
    }
    VELL_FUZZ_CHECK(isValidUtf8(tokenizer->decode(ids)));
}

// Any bytes through the committed small tokenizer, without its stripping tokens: the ids decode
// to the text as read (ill-formed parts as U+FFFD), and a prefix of them to valid UTF-8.
void tokenizerText(const std::uint8_t* data, std::size_t size) {
    static const PretrainedTokenizer tokenizer = [] {
        const std::string folder = VELL_FUZZ_SOURCE_DIR "/../Tests/VellPlatform/Tokenizer/Fixtures/";
        const auto read = [&](const char* name) {
            std::ifstream in(folder + name, std::ios::binary);
            if (!in) violated("the small tokenizer fixture is missing");
            return parseJson(
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        };
        nlohmann::json file = read("tokenizer.json");
        nlohmann::json kept = nlohmann::json::array();
        for (const auto& token : file["added_tokens"])
            if (!token.value("lstrip", false) && !token.value("rstrip", false)) kept.push_back(token);
        file["added_tokens"] = kept;
        return PretrainedTokenizer(read("tokenizer_config.json"), file);
    }();
    const std::string_view text = bytes(data, size);
    const std::vector<TokenId> ids = tokenizer.encode(text);
    VELL_FUZZ_CHECK(tokenizer.decode(ids) == repairUtf8(text));
    const std::size_t half = ids.size() / 2;
    VELL_FUZZ_CHECK(isValidUtf8(tokenizer.decode(std::span<const TokenId>(ids.data(), half))));
}

} // namespace

const std::vector<Target>& targets() {
    static const std::vector<Target> all = {
        {"json", json},
        {"base64", base64},
        {"recognition-command", wireMessage<RecognitionWorkerCommand>},
        {"recognition-event", wireMessage<RecognitionWorkerEvent>},
        {"audio-command", wireMessage<AudioWorkerCommand>},
        {"audio-event", wireMessage<AudioWorkerEvent>},
        {"enhancement-request", wireMessage<NativeEnhancementRequest>},
        {"enhancement-response", wireMessage<NativeEnhancementResponse>},
        {"clipboard-snapshot", wireMessage<ClipboardSnapshot>},
        {"device-snapshot", wireMessage<AudioDeviceSnapshot>},
        {"tokenizer-file", tokenizerFile},
        {"tokenizer-text", tokenizerText},
    };
    static const std::vector<Target> every = [] {
        std::vector<Target> list = all;
        for (auto group : {storeTargets, legalTargets, policyTargets, textTargets, pipeTargets, coreMLTargets,
                           platformTargets, workerTargets, pageTargets})
            for (const Target& target : group())
                list.push_back(target);
        return list;
    }();
    return every;
}

const Target* findTarget(std::string_view name) {
    for (const Target& target : targets())
        if (target.name == name) return &target;
    return nullptr;
}

namespace {

struct ScratchFolder {
    std::filesystem::path path;
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) violated("no temporary folder can be made");
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

const std::filesystem::path& scratchFolder() {
    static const ScratchFolder folder;
    return folder.path;
}

std::filesystem::path freshFolder(std::string_view name) {
    const std::filesystem::path folder = scratchFolder() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) violated("a fixture file cannot be written");
}

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) violated("a file the target wrote cannot be read back");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void violated(std::string_view what) {
    std::fprintf(stderr, "fuzz property violated: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

} // namespace vell::Fuzz
