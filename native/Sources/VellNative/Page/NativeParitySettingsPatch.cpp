// The page's settings patch: its vocabulary and word-replacement lists, read into the forms the
// settings keep.

#include "Page/NativeParitySettingsPatch.hpp"

#include "Base/UnicodeText.hpp"
#include "Base/Uuid.hpp"
#include "Text/VellTextReplacement.hpp"

#include <sys/random.h>
#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>

namespace vell {

namespace {

using json = nlohmann::json;

// Folded keys of the lists, compared by their UTF-16 units.
class FoldedKeys {
  public:
    explicit FoldedKeys(std::size_t expected) { keys_.reserve(expected); }
    // True when the folded form of `text` was not seen before (it is then remembered).
    bool insert(const icu::UnicodeString& text) {
        const icu::UnicodeString folded = UnicodeText::foldedCaseAndDiacritics(text);
        return keys_.emplace(folded.getBuffer(), static_cast<std::size_t>(folded.length())).second;
    }

  private:
    std::unordered_set<std::u16string> keys_;
};

// At most `limit` user-perceived characters. A character without a base (a code point other than
// Extend, ZWJ or SpacingMark) can begin only at the start or after a control, so bases plus such
// orphans bound the count from above; only texts over that bound are counted exactly.
bool fitsIn(const icu::UnicodeString& text, std::int32_t limit) {
    if (text.length() <= limit) return true;
    std::int32_t bound = 0;
    bool afterControl = true; // the start of the text counts as one
    for (std::int32_t at = 0; at < text.length();) {
        const UChar32 c = text.char32At(at);
        at += U16_LENGTH(c);
        const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
        const bool base = kind != U_GCB_EXTEND && kind != U_GCB_ZWJ && kind != U_GCB_SPACING_MARK;
        if (base || afterControl) ++bound;
        afterControl = kind == U_GCB_CONTROL || kind == U_GCB_CR || kind == U_GCB_LF;
    }
    return bound <= limit || UnicodeText::graphemeCount(text) <= limit;
}

// UnicodeText::trimmed, without its grapheme pass where the cut is plainly at character
// boundaries: white space never joins a neighbour, so only a kept first code point that extends
// the one before it, or a kept last one that is a prefix, needs the full rules.
icu::UnicodeString trimmedText(const icu::UnicodeString& text) {
    using UnicodeText::TrimSet;
    const std::int32_t length = text.length();
    std::int32_t first = 0;
    while (first < length && UnicodeText::isInTrimSet(text.char32At(first), TrimSet::whitespaceAndNewlines))
        first = text.moveIndex32(first, 1);
    if (first == length) return {};
    std::int32_t end = length;
    while (true) {
        const std::int32_t previous = text.moveIndex32(end, -1);
        if (!UnicodeText::isInTrimSet(text.char32At(previous), TrimSet::whitespaceAndNewlines)) break;
        end = previous;
    }
    if (first == 0 && end == length) return text;
    const auto breakKind = [](UChar32 c) { return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK); };
    const auto firstKind = breakKind(text.char32At(first));
    const bool cutBefore = first == 0 || (firstKind != U_GCB_EXTEND && firstKind != U_GCB_ZWJ &&
                                          firstKind != U_GCB_SPACING_MARK);
    bool cutAfter = end == length;
    if (!cutAfter) {
        const auto following = breakKind(text.char32At(end));
        cutAfter = breakKind(text.char32At(text.moveIndex32(end, -1))) != U_GCB_PREPEND ||
                   following == U_GCB_CONTROL || following == U_GCB_CR || following == U_GCB_LF;
    }
    if (!cutBefore || !cutAfter) return UnicodeText::trimmed(text);
    return icu::UnicodeString(text, first, end - first);
}

// New rule ids, all at once: one request to the system's random source instead of one per id.
std::vector<Uuid> randomUuids(std::size_t count) {
    std::vector<Uuid> ids;
    ids.reserve(count);
    std::vector<std::uint8_t> bytes(count * 16);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < bytes.size()) {
        for (std::size_t i = 0; i < count; ++i)
            ids.push_back(Uuid::random());
        return ids;
    }
    for (std::size_t i = 0; i < count; ++i) {
        Uuid::Bytes raw;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * 16), 16, raw.begin());
        raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40); // version 4
        raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80); // RFC 4122 variant
        ids.emplace_back(raw);
    }
    return ids;
}

std::optional<std::string> stringField(const json& item, const char* key) {
    const auto found = item.find(key);
    if (found == item.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

} // namespace

std::vector<std::string> NativeParitySettingsPatch::normalizedVocabulary(std::string_view text,
                                                                      std::size_t maximum) {
    std::vector<std::string> terms;
    if (maximum == 0) return terms;
    FoldedKeys seen(std::min<std::size_t>(maximum, 1 + text.size() / 2));
    std::size_t start = 0;
    while (start <= text.size() && terms.size() < maximum) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view piece = text.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty()) continue;
        const icu::UnicodeString term = trimmedText(UnicodeText::fromUtf8(piece));
        if (term.isEmpty() || !fitsIn(term, vocabularyTermLength) || !seen.insert(term)) continue;
        terms.push_back(UnicodeText::toUtf8(term));
    }
    return terms;
}

std::vector<VellWordReplacement>
NativeParitySettingsPatch::normalizedWordReplacements(const nlohmann::json& items) {
    std::vector<VellWordReplacement> rules;
    if (!items.is_array()) return rules;
    FoldedKeys seen(std::min(items.size(), wordReplacementLimit));
    std::vector<std::size_t> needingIDs;
    for (const json& item : items) {
        if (rules.size() >= wordReplacementLimit) break;
        if (!item.is_object()) continue;
        const std::optional<std::string> rawSource = stringField(item, "source");
        const std::optional<std::string> rawReplacement = stringField(item, "replacement");
        if (!rawSource || !rawReplacement) continue;
        const icu::UnicodeString source = trimmedText(UnicodeText::fromUtf8(*rawSource));
        const icu::UnicodeString replacement = trimmedText(UnicodeText::fromUtf8(*rawReplacement));
        if (replacement.isEmpty() || !fitsIn(replacement, replacementTextLength) ||
            !fitsIn(source, replacementSourceLength))
            continue;
        std::string sourceText = UnicodeText::toUtf8(source);
        if (VellTextReplacement::sourceVariants(sourceText).empty() || !seen.insert(source)) continue;
        std::optional<Uuid> id;
        if (std::optional<std::string> text = stringField(item, "id")) id = Uuid::parse(*text);
        if (!id) needingIDs.push_back(rules.size());
        rules.push_back({id.value_or(Uuid()), std::move(sourceText), UnicodeText::toUtf8(replacement)});
    }
    const std::vector<Uuid> fresh = randomUuids(needingIDs.size());
    for (std::size_t i = 0; i < needingIDs.size(); ++i)
        rules[needingIDs[i]].id = fresh[i];
    return rules;
}

} // namespace vell
