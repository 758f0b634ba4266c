#include "Base/UnicodeText.hpp"

#include "Base/GraphemeBoundaries.hpp"
#include "Base/Utf8.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace vell::UnicodeText {

icu::UnicodeString fromUtf8(std::string_view utf8) {
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const auto length = static_cast<std::int32_t>(utf8.size() < kMax ? utf8.size() : kMax);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), length));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isValidUtf8(std::string_view bytes) noexcept {
    return vell::isValidUtf8(bytes);
}

std::int32_t graphemeCount(const icu::UnicodeString& text) {
    return GraphemeBoundaries(text).count();
}

std::int32_t graphemeCount(std::string_view utf8) {
    return graphemeCount(fromUtf8(utf8));
}

std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text) {
    const GraphemeBoundaries boundaries(text);
    const auto& offsets = boundaries.offsets();
    std::vector<icu::UnicodeString> out;
    out.reserve(offsets.size());
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
        out.emplace_back(text, offsets[i], offsets[i + 1] - offsets[i]);
    return out;
}

bool isInTrimSet(UChar32 scalar, TrimSet set) noexcept {
    if (scalar == 0x0009) return true;
    if (set == TrimSet::whitespace) return u_charType(scalar) == U_SPACE_SEPARATOR;
    if ((scalar >= 0x000A && scalar <= 0x000D) || scalar == 0x0085) return true;
    return (U_GET_GC_MASK(scalar) & U_GC_Z_MASK) != 0;
}

namespace {

bool allInTrimSet(const icu::UnicodeString& text, std::int32_t start, std::int32_t end, TrimSet set) {
    for (std::int32_t at = start; at < end;) {
        const UChar32 c = text.char32At(at);
        if (!isInTrimSet(c, set)) return false;
        at += U16_LENGTH(c);
    }
    return true;
}

} // namespace

icu::UnicodeString trimmed(const icu::UnicodeString& text, TrimSet set) {
    if (text.isEmpty()) return text;
    // The first character holds the first scalar and the last one the last scalar: when neither
    // is in the set, nothing is trimmed and the boundaries are not needed.
    if (!isInTrimSet(text.char32At(0), set) && !isInTrimSet(text.char32At(text.length() - 1), set))
        return text;
    const GraphemeBoundaries boundaries(text);
    const auto& offsets = boundaries.offsets();
    std::size_t first = 0;
    std::size_t last = offsets.size() - 1; // index of the end boundary
    while (first < last && allInTrimSet(text, offsets[first], offsets[first + 1], set))
        ++first;
    while (last > first && allInTrimSet(text, offsets[last - 1], offsets[last], set))
        --last;
    if (first == 0 && last == offsets.size() - 1) return text;
    return icu::UnicodeString(text, offsets[first], offsets[last] - offsets[first]);
}

std::string trimmed(std::string_view utf8, TrimSet set) {
    // As above: with neither end scalar in the set nothing is trimmed, and well-formed text comes
    // back as it is (ill-formed text still goes through the conversion, which mends it).
    if (!utf8.empty() && utf8.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
        const auto length = static_cast<std::int32_t>(utf8.size());
        UChar32 first = 0;
        UChar32 last = 0;
        std::int32_t at = 0;
        U8_NEXT(bytes, at, length, first);
        at = length;
        U8_PREV(bytes, 0, at, last);
        if (first >= 0 && last >= 0 && !isInTrimSet(first, set) && !isInTrimSet(last, set) &&
            isValidUtf8(utf8))
            return std::string(utf8);
    }
    return toUtf8(trimmed(fromUtf8(utf8), set));
}

icu::UnicodeString lowercased(const icu::UnicodeString& text) {
    icu::UnicodeString out(text);
    out.toLower(icu::Locale::getRoot());
    return out;
}

icu::UnicodeString uppercased(const icu::UnicodeString& text) {
    icu::UnicodeString out(text);
    out.toUpper(icu::Locale::getRoot());
    return out;
}

namespace {

icu::UnicodeString normalized(const icu::UnicodeString& text, bool composed) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer =
        composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) return text;
    icu::UnicodeString out = normalizer->normalize(text, status);
    return U_SUCCESS(status) ? out : text;
}

} // namespace

icu::UnicodeString nfc(const icu::UnicodeString& text) {
    return normalized(text, true);
}

icu::UnicodeString nfd(const icu::UnicodeString& text) {
    return normalized(text, false);
}

bool canonicallyEqual(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* decomposer = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || decomposer == nullptr) return nfd(a) == nfd(b);
    // Only the middle parts differ: the text both share at the start and at the end, cut before a
    // character that normalization never reaches across, decomposes alike in both.
    const char16_t* x = a.getBuffer();
    const char16_t* y = b.getBuffer();
    const std::int32_t xLength = a.length();
    const std::int32_t yLength = b.length();
    const auto cutsAt = [decomposer](const char16_t* units, std::int32_t length, std::int32_t at) {
        if (at == 0 || at == length) return true;
        if (U16_IS_TRAIL(units[at]) && U16_IS_LEAD(units[at - 1])) return false;
        UChar32 scalar;
        U16_GET(units, 0, at, length, scalar);
        return static_cast<bool>(decomposer->hasBoundaryBefore(scalar));
    };
    const std::int32_t shorter = std::min(xLength, yLength);
    std::int32_t prefix = 0;
    while (prefix < shorter && x[prefix] == y[prefix])
        ++prefix;
    while (prefix > 0 && !(cutsAt(x, xLength, prefix) && cutsAt(y, yLength, prefix)))
        --prefix;
    std::int32_t suffix = 0;
    while (suffix < shorter - prefix && x[xLength - 1 - suffix] == y[yLength - 1 - suffix])
        ++suffix;
    while (suffix > 0 && !(cutsAt(x, xLength, xLength - suffix) && cutsAt(y, yLength, yLength - suffix)))
        --suffix;
    // Compared in place, decomposing as it goes, without building either decomposition.
    status = U_ZERO_ERROR;
    const std::int32_t order = unorm_compare(x + prefix, xLength - suffix - prefix, y + prefix,
                                             yLength - suffix - prefix, 0, &status);
    if (U_SUCCESS(status)) return order == 0;
    return nfd(icu::UnicodeString(a, prefix, xLength - suffix - prefix)) ==
           nfd(icu::UnicodeString(b, prefix, yLength - suffix - prefix));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    return a == b || canonicallyEqual(fromUtf8(a), fromUtf8(b));
}

icu::UnicodeString foldedCaseAndDiacritics(const icu::UnicodeString& text) {
    const char* language = icu::Locale::getDefault().getLanguage();
    const bool turkic = std::strcmp(language, "tr") == 0 || std::strcmp(language, "az") == 0;
    // ASCII has no diacritics and is already composed: only the capitals fold, and "I" only where
    // the Turkic rules do not apply.
    bool plainAscii = true;
    for (std::int32_t at = 0; at < text.length() && plainAscii; ++at) {
        const char16_t unit = text.charAt(at);
        plainAscii = unit < 0x80 && !(turkic && unit == u'I');
    }
    if (plainAscii) {
        icu::UnicodeString lower(text);
        char16_t* units = lower.getBuffer(lower.length());
        if (units == nullptr) return text;
        for (std::int32_t at = 0; at < text.length(); ++at)
            if (units[at] >= u'A' && units[at] <= u'Z') units[at] = static_cast<char16_t>(units[at] + 0x20);
        lower.releaseBuffer(text.length());
        return lower;
    }
    icu::UnicodeString folded(text);
    folded.foldCase(turkic ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    const icu::UnicodeString decomposed = nfd(folded);
    icu::UnicodeString stripped;
    for (std::int32_t at = 0; at < decomposed.length();) {
        const UChar32 c = decomposed.char32At(at);
        at += U16_LENGTH(c);
        if (u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC)) continue;
        stripped.append(c);
    }
    return nfc(stripped);
}

bool equalIgnoringCaseAndDiacritics(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    return foldedCaseAndDiacritics(a) == foldedCaseAndDiacritics(b);
}

int localizedCaseInsensitiveCompare(const icu::UnicodeString& a, const icu::UnicodeString& b) {
    // A collator per thread, rebuilt when the default locale changes.
    thread_local std::string collatorLocale;
    thread_local std::unique_ptr<icu::Collator> collator;
    icu::Locale locale = icu::Locale::getDefault();
    // The C and POSIX environments give "en_US_POSIX", whose collation orders all capitals
    // before all small letters; use the plain language and region there.
    if (std::strcmp(locale.getVariant(), "POSIX") == 0)
        locale = icu::Locale(locale.getLanguage(), locale.getCountry());
    if (!collator || collatorLocale != locale.getName()) {
        UErrorCode status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) collator.reset();
        if (collator) collator->setStrength(icu::Collator::SECONDARY);
        collatorLocale = locale.getName();
    }
    if (collator) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result = collator->compare(a, b, status);
        if (U_SUCCESS(status)) return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
    }
    const int8_t result = a.caseCompare(b, U_FOLD_CASE_DEFAULT);
    return result < 0 ? -1 : result > 0 ? 1 : 0;
}

bool isAlphanumericScalar(UChar32 scalar) noexcept {
    return (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isLetterOrNumberScalar(UChar32 scalar) noexcept {
    return u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhiteSpaceScalar(UChar32 scalar) noexcept {
    return u_hasBinaryProperty(scalar, UCHAR_WHITE_SPACE);
}

std::vector<icu::UnicodeString> letterOrNumberWords(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> words;
    const GraphemeBoundaries boundaries(text);
    const auto& offsets = boundaries.offsets();
    std::int32_t wordStart = -1;
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
        const bool inWord = isLetterOrNumberScalar(text.char32At(offsets[i]));
        if (inWord && wordStart < 0) wordStart = offsets[i];
        if (!inWord && wordStart >= 0) {
            words.emplace_back(text, wordStart, offsets[i] - wordStart);
            wordStart = -1;
        }
    }
    if (wordStart >= 0) words.emplace_back(text, wordStart, text.length() - wordStart);
    return words;
}

} // namespace vell::UnicodeText
