#include "Speech/UnicodeTextUnits.hpp"

#include <memory>
#include <stdexcept>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace vell {
namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Creating a break iterator loads rule data; keep one per thread and reuse it.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU character break iterator is unavailable");
        return it;
    }();
    return *iterator;
}

bool isLetterOrNumberCodePoint(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Calls visit(start, end) for every user-perceived character of text.
template <typename Visit> void forEachCharacter(const icu::UnicodeString& text, Visit&& visit) {
    icu::BreakIterator& it = characterIterator();
    it.setText(text);
    int32_t start = it.first();
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
        visit(start, end);
    }
}

} // namespace

std::string UnicodeTextUnits::lowercased(std::string_view text) {
    icu::UnicodeString s = fromUTF8(text);
    s.toLower(icu::Locale::getRoot());
    return toUTF8(s);
}

std::string UnicodeTextUnits::uppercased(std::string_view text) {
    icu::UnicodeString s = fromUTF8(text);
    s.toUpper(icu::Locale::getRoot());
    return toUTF8(s);
}

std::vector<std::string> UnicodeTextUnits::characters(std::string_view text) {
    const icu::UnicodeString s = fromUTF8(text);
    std::vector<std::string> out;
    forEachCharacter(
        s, [&](int32_t start, int32_t end) { out.push_back(toUTF8(s.tempSubStringBetween(start, end))); });
    return out;
}

bool UnicodeTextUnits::isLetterOrNumber(std::string_view character) {
    const icu::UnicodeString s = fromUTF8(character);
    return !s.isEmpty() && isLetterOrNumberCodePoint(s.char32At(0));
}

std::vector<std::string> UnicodeTextUnits::letterOrNumberRuns(std::string_view text) {
    const icu::UnicodeString s = fromUTF8(text);
    std::vector<std::string> runs;
    int32_t runStart = -1;
    int32_t runEnd = -1;
    auto closeRun = [&] {
        if (runStart >= 0) runs.push_back(toUTF8(s.tempSubStringBetween(runStart, runEnd)));
        runStart = -1;
    };
    forEachCharacter(s, [&](int32_t start, int32_t end) {
        if (isLetterOrNumberCodePoint(s.char32At(start))) {
            if (runStart < 0) runStart = start;
            runEnd = end;
        } else {
            closeRun();
        }
    });
    closeRun();
    return runs;
}

std::string UnicodeTextUnits::canonicalForm(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU canonical normaliser is unavailable");
    const icu::UnicodeString normalised = nfc->normalize(fromUTF8(text), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU canonical normalisation failed");
    return toUTF8(normalised);
}

bool UnicodeTextUnits::canonicallyEquivalent(std::string_view a, std::string_view b) {
    return a == b || canonicalForm(a) == canonicalForm(b);
}

} // namespace vell
