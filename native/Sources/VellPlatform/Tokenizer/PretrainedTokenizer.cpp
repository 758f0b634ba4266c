#include "VellPlatform/Tokenizer/PretrainedTokenizer.hpp"

#include "Base/JsonDecodingError.hpp"
#include "Base/JsonObjectReader.hpp"
#include "Base/UnicodeText.hpp"
#include "Base/Utf8.hpp"
#include "VellPlatform/Tokenizer/ByteLevelAlphabet.hpp"

#include <unicode/regex.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace vell {

namespace {

constexpr std::string_view kDataFile = "tokenizer.json";
constexpr std::string_view kConfigFile = "tokenizer_config.json";

// The byte-level classes of the GPT-2 family; their slow and fast forms read the same files.
constexpr std::array<std::string_view, 4> kKnownClasses = {"WhisperTokenizer", "WhisperTokenizerFast",
                                                           "GPT2Tokenizer", "GPT2TokenizerFast"};

// The GPT-2 split: common English contractions, letters, numbers and other symbols each with an
// optional leading space, and runs of white space that leave the last space to the next word.
// White space is the Unicode property, as the tokenizers these files come from read `\s`.
constexpr std::u16string_view kSplitPattern =
    u"'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\p{White_Space}\\p{L}\\p{N}]+"
    u"|\\p{White_Space}+(?!\\P{White_Space})|\\p{White_Space}+";

[[noreturn]] void refuse(std::string_view path, std::string_view problem) {
    JsonRead::fail(path, std::string(problem));
}

const nlohmann::json& requiredMember(const JsonObjectReader& object, std::string_view key) {
    const nlohmann::json* value = object.find(key);
    if (value == nullptr) refuse(object.keyPath(key), "required");
    return *value;
}

const nlohmann::json& requireObject(const nlohmann::json& value, std::string_view path) {
    if (!value.is_object()) refuse(path, "expected an object");
    return value;
}

// Keys this tokenizer does not know may change what the component does: refuse them.
void onlyKeys(const JsonObjectReader& object, std::initializer_list<std::string_view> known) {
    for (const auto& item : object.json().items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end())
            refuse(object.keyPath(item.key()), "not supported by this tokenizer");
    }
}

void requireAbsentOrNull(const JsonObjectReader& object, std::string_view key) {
    if (object.find(key) != nullptr) refuse(object.keyPath(key), "not supported by this tokenizer");
}

std::string requireType(const JsonObjectReader& object, std::initializer_list<std::string_view> types) {
    std::string type = object.requiredString("type");
    if (std::find(types.begin(), types.end(), type) == types.end())
        refuse(object.keyPath("type"), "\"" + type + "\" is not supported by this tokenizer");
    return type;
}

std::uint64_t pairKey(TokenId left, TokenId right) noexcept {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
}

struct Merge {
    std::uint32_t rank;
    TokenId result;
};

struct AddedToken {
    std::string content;
    TokenId id;
    bool singleWord;
    bool stripLeft;
    bool stripRight;
};

// Byte trie over the added tokens' contents, for leftmost-longest matching.
class AddedTokenTrie {
  public:
    AddedTokenTrie() : nodes_(1) {}

    void insert(std::string_view content, std::int32_t token) {
        std::int32_t node = 0;
        for (const char c : content) {
            const auto byte = static_cast<std::uint8_t>(c);
            std::int32_t next = child(node, byte);
            if (next < 0) {
                next = static_cast<std::int32_t>(nodes_.size());
                nodes_[static_cast<std::size_t>(node)].children.emplace_back(byte, next);
                nodes_.emplace_back();
            }
            node = next;
        }
        nodes_[static_cast<std::size_t>(node)].token = token;
    }

    // The longest content starting at `at`: its token index and length, or {-1, 0}.
    std::pair<std::int32_t, std::size_t> longestAt(std::string_view text, std::size_t at) const {
        std::pair<std::int32_t, std::size_t> best{-1, 0};
        std::int32_t node = 0;
        for (std::size_t i = at; i < text.size(); ++i) {
            node = child(node, static_cast<std::uint8_t>(text[i]));
            if (node < 0) break;
            const std::int32_t token = nodes_[static_cast<std::size_t>(node)].token;
            if (token >= 0) best = {token, i + 1 - at};
        }
        return best;
    }

    bool empty() const noexcept { return nodes_.size() == 1; }

  private:
    struct Node {
        std::vector<std::pair<std::uint8_t, std::int32_t>> children;
        std::int32_t token = -1;
    };

    std::int32_t child(std::int32_t node, std::uint8_t byte) const {
        for (const auto& [b, next] : nodes_[static_cast<std::size_t>(node)].children)
            if (b == byte) return next;
        return -1;
    }

    std::vector<Node> nodes_;
};

struct Entry {
    std::string token;
    std::string bytes; // what the token decodes to
};

UChar32 scalarBefore(std::string_view text, std::size_t at) {
    if (at == 0) return U_SENTINEL;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto offset = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_PREV(bytes, 0, offset, c);
    return c;
}

UChar32 scalarAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return U_SENTINEL;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto offset = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(bytes, offset, static_cast<std::int32_t>(text.size()), c);
    return c;
}

bool isWordScalar(UChar32 c) {
    return c >= 0 && (UnicodeText::isAlphanumericScalar(c) || c == u'_');
}

} // namespace

struct PretrainedTokenizer::Model {
    std::unordered_map<std::string, TokenId> idByToken;
    std::unordered_map<TokenId, Entry> entryById;
    std::unordered_map<std::uint64_t, Merge> merges;
    std::array<TokenId, 256> byteTokenIds{};
    std::vector<AddedToken> addedTokens;
    AddedTokenTrie addedTrie;
    bool addPrefixSpace = true;
    std::unique_ptr<icu::RegexPattern> splitPattern;

    void readConfig(const nlohmann::json& config);
    void readData(const nlohmann::json& data);
    void readModel(const JsonObjectReader& model);
    void readAddedTokens(const nlohmann::json& list, std::string_view path);
    void readByteLevel(const JsonObjectReader& component, bool isPreTokenizer);

    void encodeSegment(std::string_view segment, std::vector<TokenId>& out) const;
    void encodePiece(std::string_view piece, std::vector<TokenId>& out) const;
};

void PretrainedTokenizer::Model::readConfig(const nlohmann::json& config) {
    const JsonObjectReader object(requireObject(config, ""));
    const std::string tokenizerClass = object.requiredString("tokenizer_class");
    if (std::find(kKnownClasses.begin(), kKnownClasses.end(), tokenizerClass) == kKnownClasses.end())
        refuse("tokenizer_class",
               "\"" + tokenizerClass + "\" is not a byte-level tokenizer class this builds");
    // Bytes that do not form UTF-8 are always replaced on decoding.
    if (const auto errors = object.optionalString("errors"); errors && *errors != "replace")
        refuse("errors", "only \"replace\" is supported");
    // The classes take the setting of their configuration over that of the pre-tokenizer.
    if (const auto prefix = object.optionalBool("add_prefix_space")) addPrefixSpace = *prefix;
}

void PretrainedTokenizer::Model::readByteLevel(const JsonObjectReader& component, bool isPreTokenizer) {
    onlyKeys(component, {"type", "add_prefix_space", "trim_offsets", "use_regex"});
    requireType(component, {"ByteLevel"});
    // Offsets are not reported, so trimming them changes nothing.
    (void)component.optionalBool("trim_offsets");
    const auto prefix = component.optionalBool("add_prefix_space");
    const auto useRegex = component.optionalBool("use_regex");
    if (isPreTokenizer) {
        addPrefixSpace = prefix.value_or(true);
        if (!useRegex.value_or(true))
            refuse(component.keyPath("use_regex"), "only the GPT-2 split is supported");
    }
}

void PretrainedTokenizer::Model::readData(const nlohmann::json& data) {
    const JsonObjectReader object(requireObject(data, ""));
    onlyKeys(object, {"version", "truncation", "padding", "added_tokens", "normalizer", "pre_tokenizer",
                      "post_processor", "decoder", "model"});
    (void)object.optionalString("version");
    requireAbsentOrNull(object, "truncation");
    requireAbsentOrNull(object, "padding");
    requireAbsentOrNull(object, "normalizer");

    const JsonObjectReader preTokenizer(
        requireObject(requiredMember(object, "pre_tokenizer"), "pre_tokenizer"), "pre_tokenizer");
    readByteLevel(preTokenizer, true);
    const JsonObjectReader decoder(requireObject(requiredMember(object, "decoder"), "decoder"), "decoder");
    readByteLevel(decoder, false);
    // Templates only add tokens around the text; callers build their own prompts.
    if (const nlohmann::json* post = object.find("post_processor"))
        requireType(JsonObjectReader(requireObject(*post, "post_processor"), "post_processor"),
                    {"TemplateProcessing", "ByteLevel"});

    const JsonObjectReader model(requireObject(requiredMember(object, "model"), "model"), "model");
    readModel(model);
    if (const nlohmann::json* added = object.find("added_tokens")) readAddedTokens(*added, "added_tokens");
}

void PretrainedTokenizer::Model::readModel(const JsonObjectReader& model) {
    onlyKeys(model, {"type", "dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix",
                     "fuse_unk", "byte_fallback", "ignore_merges", "vocab", "merges"});
    requireType(model, {"BPE"});
    requireAbsentOrNull(model, "dropout");
    for (const std::string_view key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        if (const auto affix = model.optionalString(key); affix && !affix->empty())
            refuse(model.keyPath(key), "not supported by this tokenizer");
    }
    (void)model.optionalBool("fuse_unk");
    if (model.optionalBool("byte_fallback").value_or(false))
        refuse(model.keyPath("byte_fallback"), "not supported by this tokenizer");
    if (model.optionalBool("ignore_merges").value_or(false))
        refuse(model.keyPath("ignore_merges"), "not supported by this tokenizer");

    const std::string vocabPath = model.keyPath("vocab");
    const nlohmann::json& vocab = requireObject(requiredMember(model, "vocab"), vocabPath);
    idByToken.reserve(std::max<std::size_t>(vocab.size() + 2048, 51'866));
    entryById.reserve(std::max<std::size_t>(vocab.size() + 2048, 51'866));
    for (const auto& item : vocab.items()) {
        const std::string path = jsonKeyPath(vocabPath, item.key());
        if (item.key().empty()) refuse(path, "empty token");
        if (!isValidUtf8(item.key())) refuse(vocabPath, "a token is not UTF-8");
        const auto id = JsonRead::integer<TokenId>(item.value(), path);
        if (id < 0) refuse(path, "negative id");
        if (!entryById.emplace(id, Entry{item.key(), ByteLevelAlphabet::decode(item.key())}).second)
            refuse(path, "id " + std::to_string(id) + " is used twice");
        idByToken.emplace(item.key(), id);
    }
    for (std::size_t byte = 0; byte < 256; ++byte) {
        const auto found = idByToken.find(ByteLevelAlphabet::character(static_cast<std::uint8_t>(byte)));
        if (found == idByToken.end())
            refuse(vocabPath, "the vocabulary lacks the character of byte " + std::to_string(byte));
        byteTokenIds[byte] = found->second;
    }
    if (const auto unknown = model.optionalString("unk_token"); unknown && !idByToken.contains(*unknown))
        refuse(model.keyPath("unk_token"), "not in the vocabulary");

    const std::string mergesPath = model.keyPath("merges");
    const nlohmann::json& list = requiredMember(model, "merges");
    if (!list.is_array()) refuse(mergesPath, "expected an array");
    if (list.size() > std::numeric_limits<std::uint32_t>::max()) refuse(mergesPath, "too many merges");
    merges.reserve(std::max<std::size_t>(list.size(), 50'000));
    std::string left;
    std::string right;
    for (std::size_t rank = 0; rank < list.size(); ++rank) {
        const std::string path = jsonIndexPath(mergesPath, rank);
        const nlohmann::json& merge = list[rank];
        if (merge.is_string()) {
            const auto& text = merge.get_ref<const std::string&>();
            const auto space = text.find(' ');
            if (space == std::string::npos || space == 0 || space + 1 == text.size() ||
                text.find(' ', space + 1) != std::string::npos)
                refuse(path, "expected two tokens separated by one space");
            left.assign(text, 0, space);
            right.assign(text, space + 1);
        } else if (merge.is_array() && merge.size() == 2) {
            left = JsonRead::string(merge[0], jsonIndexPath(path, 0));
            right = JsonRead::string(merge[1], jsonIndexPath(path, 1));
        } else {
            refuse(path, "expected \"a b\" or a pair of tokens");
        }
        const auto leftId = idByToken.find(left);
        const auto rightId = idByToken.find(right);
        if (leftId == idByToken.end() || rightId == idByToken.end())
            refuse(path, "names a token the vocabulary does not have");
        const auto resultId = idByToken.find(left + right);
        if (resultId == idByToken.end()) refuse(path, "makes a token the vocabulary does not have");
        if (!merges
                 .emplace(pairKey(leftId->second, rightId->second),
                          Merge{static_cast<std::uint32_t>(rank), resultId->second})
                 .second)
            refuse(path, "the same pair is merged twice");
    }
}

void PretrainedTokenizer::Model::readAddedTokens(const nlohmann::json& list, std::string_view path) {
    if (!list.is_array()) refuse(path, "expected an array");
    std::unordered_set<std::string> seen;
    for (std::size_t index = 0; index < list.size(); ++index) {
        const std::string itemPath = jsonIndexPath(path, index);
        const JsonObjectReader token(requireObject(list[index], itemPath), itemPath);
        onlyKeys(token, {"id", "content", "single_word", "lstrip", "rstrip", "normalized", "special"});
        const auto id = token.requiredInt<TokenId>("id");
        if (id < 0) refuse(token.keyPath("id"), "negative id");
        std::string content = token.requiredString("content");
        if (content.empty()) refuse(token.keyPath("content"), "empty token");
        if (!isValidUtf8(content)) refuse(token.keyPath("content"), "not UTF-8");
        // Without a normalizer, matching normalized or original text is the same; special tokens
        // are matched like the others.
        (void)token.optionalBool("normalized");
        (void)token.optionalBool("special");
        AddedToken added{content, id, token.optionalBool("single_word").value_or(false),
                         token.optionalBool("lstrip").value_or(false),
                         token.optionalBool("rstrip").value_or(false)};
        if (!seen.insert(content).second) refuse(token.keyPath("content"), "added twice");

        // An added token may repeat a vocabulary entry exactly; it may not take another's id or text.
        const auto byText = idByToken.find(content);
        const auto byId = entryById.find(id);
        if (byText != idByToken.end() && byText->second != id)
            refuse(token.keyPath("content"),
                   "already in the vocabulary with id " + std::to_string(byText->second));
        if (byId != entryById.end() && byId->second.token != content)
            refuse(token.keyPath("id"), "id " + std::to_string(id) + " is used twice");
        if (byId == entryById.end()) {
            // Added tokens decode to their own text unless written in the byte-level alphabet.
            entryById.emplace(id, Entry{content, ByteLevelAlphabet::decode(content)});
            idByToken.emplace(content, id);
        }
        addedTrie.insert(content, static_cast<std::int32_t>(addedTokens.size()));
        addedTokens.push_back(std::move(added));
    }
}

PretrainedTokenizer::PretrainedTokenizer(const nlohmann::json& tokenizerConfig,
                                         const nlohmann::json& tokenizerData) {
    auto model = std::make_unique<Model>();
    try {
        model->readData(tokenizerData);
    } catch (const JsonDecodingError& error) {
        throw TokenizerError(std::string(kDataFile) + ": " + error.what());
    }
    try {
        model->readConfig(tokenizerConfig);
    } catch (const JsonDecodingError& error) {
        throw TokenizerError(std::string(kConfigFile) + ": " + error.what());
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    model->splitPattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString(false, kSplitPattern.data(), static_cast<std::int32_t>(kSplitPattern.size())), 0,
        parseError, status));
    if (U_FAILURE(status) || !model->splitPattern)
        throw TokenizerError(std::string("the split pattern cannot be built: ") + u_errorName(status));
    model_ = std::move(model);
}

PretrainedTokenizer::~PretrainedTokenizer() = default;
PretrainedTokenizer::PretrainedTokenizer(PretrainedTokenizer&&) noexcept = default;
PretrainedTokenizer& PretrainedTokenizer::operator=(PretrainedTokenizer&&) noexcept = default;

std::vector<TokenId> PretrainedTokenizer::encode(std::string_view text) const {
    const std::string repaired = repairUtf8(text);
    const std::string_view whole = repaired;
    std::vector<TokenId> out;
    out.reserve(whole.size() / 3 + 4);
    std::size_t segmentStart = 0;
    std::size_t at = 0;
    while (!model_->addedTrie.empty() && at < whole.size()) {
        const auto [index, length] = model_->addedTrie.longestAt(whole, at);
        if (index < 0) {
            ++at;
            continue;
        }
        const AddedToken& token = model_->addedTokens[static_cast<std::size_t>(index)];
        std::size_t start = at;
        std::size_t end = at + length;
        if (token.singleWord &&
            (isWordScalar(scalarBefore(whole, start)) || isWordScalar(scalarAt(whole, end)))) {
            ++at;
            continue;
        }
        // Stripping takes the white space beside the token into it.
        if (token.stripLeft) {
            for (UChar32 c;
                 start > segmentStart && UnicodeText::isWhiteSpaceScalar(c = scalarBefore(whole, start));)
                start -= static_cast<std::size_t>(U8_LENGTH(c));
        }
        if (token.stripRight) {
            for (UChar32 c; end < whole.size() && UnicodeText::isWhiteSpaceScalar(c = scalarAt(whole, end));)
                end += static_cast<std::size_t>(U8_LENGTH(c));
        }
        model_->encodeSegment(whole.substr(segmentStart, start - segmentStart), out);
        out.push_back(token.id);
        segmentStart = at = end;
    }
    model_->encodeSegment(whole.substr(segmentStart), out);
    return out;
}

void PretrainedTokenizer::Model::encodeSegment(std::string_view segment, std::vector<TokenId>& out) const {
    if (segment.empty()) return;
    std::string prefixed;
    if (addPrefixSpace && segment.front() != ' ') {
        prefixed.reserve(segment.size() + 1);
        prefixed += ' ';
        prefixed += segment;
        segment = prefixed;
    }
    const icu::UnicodeString text = UnicodeText::fromUtf8(segment);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(splitPattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher) throw TokenizerError("the split pattern cannot be matched");
    std::int32_t covered = 0;
    std::string piece;
    const auto emit = [&](std::int32_t from, std::int32_t to) {
        piece.clear();
        text.tempSubStringBetween(from, to).toUTF8String(piece);
        encodePiece(piece, out);
    };
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int32_t start = matcher->start(status);
        const std::int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        if (start > covered) emit(covered, start); // the pattern leaves no gaps, but never drop text
        if (end > start) emit(start, end);
        covered = std::max(covered, end);
    }
    if (U_FAILURE(status)) throw TokenizerError("the split pattern cannot be matched");
    if (covered < text.length()) emit(covered, text.length());
}

// Merges by rank: the lowest-ranked adjacent pair first, the leftmost among equals, until no
// pair of the piece has a merge. A heap of candidate pairs keeps long pieces near linear.
void PretrainedTokenizer::Model::encodePiece(std::string_view piece, std::vector<TokenId>& out) const {
    const std::size_t n = piece.size();
    if (n == 0) return;
    if (n == 1) {
        out.push_back(byteTokenIds[static_cast<std::uint8_t>(piece[0])]);
        return;
    }
    struct Symbol {
        TokenId id;
        std::int32_t next; // n when last
        bool alive;
    };
    struct Candidate {
        std::uint32_t rank;
        std::int32_t left;
        TokenId leftId;
        TokenId rightId;
        TokenId result;
        bool operator>(const Candidate& other) const noexcept {
            return rank != other.rank ? rank > other.rank : left > other.left;
        }
    };
    const auto count = static_cast<std::int32_t>(n);
    std::vector<Symbol> symbols(n);
    std::vector<std::int32_t> previous(n);
    for (std::int32_t i = 0; i < count; ++i) {
        symbols[static_cast<std::size_t>(i)] = {
            byteTokenIds[static_cast<std::uint8_t>(piece[static_cast<std::size_t>(i)])], i + 1, true};
        previous[static_cast<std::size_t>(i)] = i - 1;
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
    const auto consider = [&](std::int32_t left) {
        if (left < 0) return;
        const Symbol& a = symbols[static_cast<std::size_t>(left)];
        if (a.next >= count) return;
        const Symbol& b = symbols[static_cast<std::size_t>(a.next)];
        const auto found = merges.find(pairKey(a.id, b.id));
        if (found != merges.end()) heap.push({found->second.rank, left, a.id, b.id, found->second.result});
    };
    for (std::int32_t i = 0; i + 1 < count; ++i)
        consider(i);
    while (!heap.empty()) {
        const Candidate c = heap.top();
        heap.pop();
        Symbol& a = symbols[static_cast<std::size_t>(c.left)];
        if (!a.alive || a.id != c.leftId || a.next >= count) continue;
        Symbol& b = symbols[static_cast<std::size_t>(a.next)];
        if (b.id != c.rightId) continue;
        // Tokens only grow, so a symbol never returns to an id it had: a candidate whose ids still
        // match is current.
        a.id = c.result;
        b.alive = false;
        a.next = b.next;
        if (a.next < count) previous[static_cast<std::size_t>(a.next)] = c.left;
        consider(previous[static_cast<std::size_t>(c.left)]);
        consider(c.left);
    }
    for (std::int32_t i = 0; i < count; i = symbols[static_cast<std::size_t>(i)].next)
        out.push_back(symbols[static_cast<std::size_t>(i)].id);
}

std::string PretrainedTokenizer::decode(std::span<const TokenId> ids) const {
    std::string bytes;
    for (const TokenId id : ids) {
        const auto found = model_->entryById.find(id);
        if (found == model_->entryById.end())
            throw TokenizerError("token id " + std::to_string(id) + " is not in the vocabulary");
        bytes += found->second.bytes;
    }
    return repairUtf8(bytes);
}

std::optional<TokenId> PretrainedTokenizer::tokenToId(std::string_view token) const {
    const auto found = model_->idByToken.find(std::string(token));
    if (found == model_->idByToken.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> PretrainedTokenizer::idToToken(TokenId id) const {
    const auto found = model_->entryById.find(id);
    if (found == model_->entryById.end()) return std::nullopt;
    return found->second.token;
}

} // namespace vell
