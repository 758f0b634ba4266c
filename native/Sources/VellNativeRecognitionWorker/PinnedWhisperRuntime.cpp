/*
 * Builds a Whisper runtime from a verified model folder and refuses it unless the model and
 * tokenizer match the values recorded for the profile. PinnedWhisperRuntime::load() verifies the
 * pack, creates the runtime through the factory with loading turned off, and then calls
 * loadModels(). The tokenizer hook leads back to loadTokenizer(), which compares the model's
 * widths and installs a PinnedWhisperTokenizer, whose constructor checks the token ids. The hook
 * depends on the profile id and stop token stored in the object, so both must be set before the
 * models load.
 */
#include "VellNativeRecognitionWorker/PinnedWhisperRuntime.hpp"

#include "Base/UnicodeText.hpp"
#include "Models/PinnedModelError.hpp"
#include "Text/LanguageGuesser.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

namespace vell {
namespace {

constexpr const char* kTokenizerFile = "tokenizer.json";

// Being marked noreturn lets requireRoundTrip() dereference the id after its check and lets the
// catch block in the tokenizer's load() end without a return value.
[[noreturn]] void throwInvalidTokenizer() {
    throw PinnedModelError::invalidFile(kTokenizerFile);
}

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The tokenizer's load() calls this inside its try block, so a file that cannot be opened
    // reaches the caller as the invalid tokenizer error.
    if (!in) throw std::runtime_error("cannot read " + path.native());
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read " + path.native());
    return bytes;
}

const std::vector<PinnedModelFile>& packFiles(const WhisperPacks& packs, const std::string& profileID) {
    const auto found = packs.find(profileID);
    if (found == packs.end()) throw PinnedModelError::invalidResponse();
    return found->second;
}

// The id of `token` when id-to-token gives back exactly the same text.
std::optional<WhisperTokenId> roundTrip(const PretrainedTokenizer& tokenizer, std::string_view token) {
    // Looking up the id alone is not enough: a tokenizer may answer unknown text with a fallback
    // id. Turning the id back into text exposes that, because the fallback's text differs from the
    // token asked for.
    const auto id = tokenizer.tokenToId(token);
    if (!id) return std::nullopt;
    const auto back = tokenizer.idToToken(*id);
    if (!back || *back != token) return std::nullopt;
    return id;
}

WhisperTokenId requireRoundTrip(const PretrainedTokenizer& tokenizer, std::string_view token) {
    const auto id = roundTrip(tokenizer, token);
    if (!id) throwInvalidTokenizer();
    return *id;
}

bool splitsByCharacter(const std::optional<std::string>& language) {
    // These languages are normally written without spaces between words, so a leading space cannot
    // mark where a word starts. An unknown language counts as one that uses spaces.
    static constexpr std::array<std::string_view, 6> codes = {"zh", "ja", "th", "lo", "my", "yue"};
    return language && std::find(codes.begin(), codes.end(), *language) != codes.end();
}

bool containsReplacementCharacter(std::string_view text) {
    // These bytes are U+FFFD in UTF-8, the character decoders put in place of bytes that do not
    // form a complete character.
    return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

// Non-empty after trimming spaces and tabs, and every scalar in a punctuation category.
bool isPunctuation(std::string_view piece) {
    const auto first = piece.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    const auto last = piece.find_last_not_of(" \t");
    const std::string_view core = piece.substr(first, last - first + 1);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(core.data());
    const auto length = static_cast<std::int32_t>(core.size());
    std::int32_t offset = 0;
    while (offset < length) {
        UChar32 scalar = 0;
        // U8_NEXT advances offset and gives a negative scalar for malformed UTF-8, which therefore
        // never counts as punctuation. For example " ," is trimmed to "," and passes, while " a,"
        // fails at the letter.
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0 || !u_ispunct(scalar)) return false;
    }
    return true;
}

} // namespace

std::optional<WhisperReviewedDimensions> whisperReviewedDimensions(std::string_view profileID) {
    // The values are positional, so they must follow the order of the struct's fields. A profile
    // not listed gives nullopt, which both the tokenizer's constructor and loadTokenizer() refuse
    // with invalidResponse.
    if (profileID == "whisper-small") return WhisperReviewedDimensions{51'865, 768, 50'257, 50'364};
    if (profileID == "whisper-large-v3-turbo")
        return WhisperReviewedDimensions{51'866, 1'280, 50'257, 50'365};
    return std::nullopt;
}

// MARK: - Tokenizer

std::shared_ptr<const PinnedWhisperTokenizer>
PinnedWhisperTokenizer::load(const std::string& profileID, const std::filesystem::path& directory,
                             const std::vector<std::string>& languageCodes, const WhisperPacks& packs,
                             std::stop_token stop) {
    const std::vector<PinnedModelFile>& files = packFiles(packs, profileID);
    // Each file must be listed in the pack and pass verification before anything is parsed. This
    // stays outside the try block below, so verification errors and a cancellation keep their own
    // type.
    for (const char* name : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
        const auto entry = std::find_if(files.begin(), files.end(),
                                        [name](const PinnedModelFile& f) { return f.path == name; });
        if (entry == files.end()) throw PinnedModelError::invalidResponse();
        entry->verify(directory, stop);
    }
    try {
        const nlohmann::json config =
            nlohmann::json::parse(readWholeFile(directory / "tokenizer_config.json"));
        const nlohmann::json data = nlohmann::json::parse(readWholeFile(directory / kTokenizerFile));
        PretrainedTokenizer local(config, data);
        // The constructor's checks run inside this try block as well, so even its invalidResponse
        // for an unknown profile comes out as the invalid tokenizer error.
        return std::make_shared<const PinnedWhisperTokenizer>(std::move(local), profileID, languageCodes);
    } catch (...) {
        // Whatever went wrong inside the files, the folder is not the reviewed one.
        throwInvalidTokenizer();
    }
}

PinnedWhisperTokenizer::PinnedWhisperTokenizer(PretrainedTokenizer local, const std::string& profileID,
                                               const std::vector<std::string>& languageCodes)
    : local_(std::move(local)) {
    const WhisperTokenId endOfText = requireRoundTrip(local_, "<|endoftext|>");
    const WhisperTokenId timeBegin = requireRoundTrip(local_, "<|0.00|>");
    const auto reviewed = whisperReviewedDimensions(profileID);
    if (!reviewed) throw PinnedModelError::invalidResponse();
    // Both ids must match exactly. The two known profiles place their first timestamp one apart,
    // at 50,364 and 50,365, so the tokenizer of one is refused for the other instead of shifting
    // every timestamp by one.
    if (endOfText != reviewed->endOfText || timeBegin != reviewed->firstTimestamp) throwInvalidTokenizer();

    // Whisper vocabularies name this token in one of two ways. The first lookup may fail quietly;
    // the second must succeed.
    auto noSpeech = roundTrip(local_, "<|nospeech|>");
    if (!noSpeech) noSpeech = requireRoundTrip(local_, "<|nocaptions|>");
    // These bytes are the letter U+0120, which byte-level BPE vocabularies use to spell a space.
    const WhisperTokenId whitespace = requireRoundTrip(local_, "\xC4\xA0");
    if (whitespace != 220) throwInvalidTokenizer();

    specialTokens_.endToken = endOfText;
    specialTokens_.englishToken = requireRoundTrip(local_, "<|en|>");
    specialTokens_.noSpeechToken = *noSpeech;
    specialTokens_.noTimestampsToken = requireRoundTrip(local_, "<|notimestamps|>");
    // Ids from the end-of-text token upwards are treated as special; splitToWordTokens() relies on
    // this boundary to tell text from markers.
    specialTokens_.specialTokenBegin = endOfText;
    specialTokens_.startOfPreviousToken = requireRoundTrip(local_, "<|startofprev|>");
    specialTokens_.startOfTranscriptToken = requireRoundTrip(local_, "<|startoftranscript|>");
    specialTokens_.timeTokenBegin = timeBegin;
    specialTokens_.transcribeToken = requireRoundTrip(local_, "<|transcribe|>");
    specialTokens_.translateToken = requireRoundTrip(local_, "<|translate|>");
    specialTokens_.whitespaceToken = whitespace;

    // The set drops duplicate ids, so the minimum below counts distinct tokens, and it leaves
    // languageTokens_ in ascending order.
    std::set<WhisperTokenId> languages;
    for (const std::string& code : languageCodes) {
        const auto id = local_.tokenToId("<|" + code + "|>");
        // A code the tokenizer does not know is skipped, not fatal. The strict bounds also drop an
        // id equal to the end-of-text token or lying among the timestamps.
        if (id && *id > endOfText && *id < timeBegin) languages.insert(*id);
    }
    if (languages.size() < minimumLanguageTokens) throwInvalidTokenizer();
    languageTokens_.assign(languages.begin(), languages.end());
}

std::vector<WhisperTokenId> PinnedWhisperTokenizer::encode(std::string_view text) const {
    return local_.encode(text);
}

std::string PinnedWhisperTokenizer::decode(std::span<const WhisperTokenId> ids) const {
    return local_.decode(ids);
}

std::optional<WhisperTokenId> PinnedWhisperTokenizer::tokenToId(std::string_view token) const {
    return local_.tokenToId(token);
}

std::optional<std::string> PinnedWhisperTokenizer::idToToken(WhisperTokenId id) const {
    return local_.idToToken(id);
}

// Collects ids until they decode to whole characters, then either extends the last word or starts
// a new one. Pieces "Hello", " wor", "ld" and "," give the words "Hello", " world" and ",": the
// leading space starts a word, "ld" joins it, and punctuation stands alone. The token groups, read
// in order, always give back the input ids.
WhisperWordSplit PinnedWhisperTokenizer::splitToWordTokens(std::span<const WhisperTokenId> ids) const {
    const WhisperTokenId specialBegin = specialTokens_.specialTokenBegin;
    std::vector<WhisperTokenId> textIds;
    // Special tokens are left out so that their marker text does not influence the language guess.
    for (const WhisperTokenId id : ids)
        if (id < specialBegin) textIds.push_back(id);
    const std::string full = local_.decode(textIds);
    const bool byCharacter =
        splitsByCharacter(LanguageGuesser::dominantLanguage(UnicodeText::fromUtf8(full)));
    const bool fullHasReplacement = containsReplacementCharacter(full);

    WhisperWordSplit split;
    std::vector<WhisperTokenId> current;
    for (const WhisperTokenId id : ids) {
        current.push_back(id);
        std::string piece = local_.decode(current);
        // A character's bytes can be spread over several tokens, so a replacement character here
        // usually means that more ids are needed. If the full text already contains one, that sign
        // proves nothing and waiting could swallow the remaining ids, so each id is then handled
        // at once.
        if (containsReplacementCharacter(piece) && !fullHasReplacement) continue;
        // The test on the first id keeps a special token from being glued onto the word before it.
        const bool joins = !byCharacter && !split.words.empty() && current.front() < specialBegin &&
                           !piece.starts_with(' ') && !isPunctuation(piece);
        if (joins) {
            split.words.back() += piece;
            split.tokens.back().insert(split.tokens.back().end(), current.begin(), current.end());
        } else {
            split.words.push_back(std::move(piece));
            split.tokens.push_back(current);
        }
        current.clear();
    }
    // Ids whose character never became complete are kept as a last entry, so that none are lost.
    if (!current.empty()) {
        split.words.push_back(local_.decode(current));
        split.tokens.push_back(std::move(current));
    }
    return split;
}

// MARK: - Runtime

PinnedWhisperRuntime::PinnedWhisperRuntime(PrivateTag, WhisperPacks packs) : packs_(std::move(packs)) {}

std::shared_ptr<PinnedWhisperRuntime> PinnedWhisperRuntime::load(const std::string& profileID,
                                                                 const std::filesystem::path& directory,
                                                                 const WhisperRuntimeFactory& factory,
                                                                 const WhisperPacks& packs,
                                                                 std::stop_token stop) {
    for (const PinnedModelFile& file : packFiles(packs, profileID))
        file.verify(directory, stop);

    auto pinned = std::make_shared<PinnedWhisperRuntime>(PrivateTag{}, packs);
    // The hook receives only the runtime, so the stop token is stored here for loadTokenizer() to
    // use.
    pinned->stop_ = stop;
    WhisperRuntimeConfiguration configuration;
    configuration.modelFolder = directory;
    configuration.tokenizerFolder = directory;
    configuration.verbose = false;
    configuration.logLevel = WhisperLogLevel::info;
    configuration.prewarm = false;
    // Loading is left to the explicit loadModels() call below. If the factory loaded at once, the
    // hook would run before reviewedProfileID_ is set and loadTokenizer() would refuse.
    configuration.load = false;
    configuration.download = false;
    // The runtime is owned by the object the hook reaches, so the hook never outlives it.
    PinnedWhisperRuntime* owner = pinned.get();
    // A raw pointer is captured on purpose: a shared_ptr would close a cycle from object to
    // runtime to hook and back, and none of them would be freed.
    configuration.tokenizerHook = [owner](WhisperRuntime& runtime) { owner->loadTokenizer(runtime); };
    pinned->runtime_ = factory(configuration);
    if (!pinned->runtime_) throw PinnedModelError::invalidResponse();
    pinned->reviewedProfileID_ = profileID;
    // If this throws, the local pointer releases the object and its runtime, so callers never
    // receive a partly loaded one.
    pinned->runtime_->loadModels(false);
    return pinned;
}

void PinnedWhisperRuntime::loadTokenizer(WhisperRuntime& runtime) {
    if (!reviewedProfileID_) throw PinnedModelError::invalidResponse();
    const auto folder = runtime.modelFolder();
    if (!folder) throw PinnedModelError::invalidResponse();
    const auto reviewed = whisperReviewedDimensions(*reviewedProfileID_);
    if (!reviewed) throw PinnedModelError::invalidResponse();
    // The widths come from the model itself, so this catches a model that does not belong to the
    // profile before its tokenizer is read.
    if (runtime.logitsWidth() != reviewed->logitsWidth ||
        runtime.embeddingWidth() != reviewed->embeddingWidth)
        throw PinnedModelError::invalidResponse();
    runtime.setMultilingual(true);
    runtime.setTokenizer(
        PinnedWhisperTokenizer::load(*reviewedProfileID_, *folder, runtime.languageCodes(), packs_, stop_));
}

std::vector<WhisperTranscriptionResult>
PinnedWhisperRuntime::transcribe(std::span<const float> samples, const WhisperDecodingOptions& options) {
    // Nothing is locked here, so callers must serialise their calls, as LocalWhisperRecognizer
    // does with transcribeMutex_.
    return runtime_->transcribe(samples, options);
}

} // namespace vell
