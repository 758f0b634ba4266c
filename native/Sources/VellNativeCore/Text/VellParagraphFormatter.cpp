/*
 * Breaks text at blank lines into input paragraphs, cuts each into sentences with ICU and packs
 * these into groups that become the output paragraphs. The language is guessed once per input
 * paragraph and steers both the sentence and the word break rules. Groups don't reach across input
 * paragraphs, so a blank line in the input remains a paragraph break. If ICU can't supply a
 * sentence iterator, the paragraph passes through whole.
 */
#include "Text/VellParagraphFormatter.hpp"

#include "Base/GraphemeBoundaries.hpp"
#include "Base/UnicodeText.hpp"
#include "Text/LanguageGuesser.hpp"

#include <unicode/brkiter.h>
#include <unicode/rbbi.h>

#include <memory>

namespace vell::VellParagraphFormatter {

namespace {

bool isNewline(char16_t c) {
    // All of these lie in the Basic Multilingual Plane, so testing single code units is enough and
    // can't hit half of a surrogate pair.
    return (c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// Each newline character is a break of its own, so CR LF leaves an empty line between them.
std::vector<icu::UnicodeString> lines(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> out;
    std::int32_t start = 0;
    for (std::int32_t at = 0; at < text.length(); ++at) {
        if (!isNewline(text.charAt(at))) continue;
        out.emplace_back(text, start, at - start);
        start = at + 1;
    }
    // The rest after the last newline is added even when empty, so empty text gives one empty
    // line.
    out.emplace_back(text, start, text.length() - start);
    return out;
}

// Single newlines become spaces and blank lines separate paragraphs: "a\nb" gives one paragraph "a
// b", and "a\n\nb" gives two.
std::vector<icu::UnicodeString> inputParagraphs(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> paragraphs;
    icu::UnicodeString block;
    bool hasLine = false;
    auto closeBlock = [&] {
        // The flag keeps several blank lines in a row from producing empty paragraphs.
        if (hasLine) paragraphs.push_back(UnicodeText::trimmed(block));
        block.remove();
        hasLine = false;
    };
    for (const icu::UnicodeString& line : lines(text)) {
        if (UnicodeText::trimmed(line).isEmpty()) {
            closeBlock();
            continue;
        }
        if (hasLine) block.append(u' ');
        block.append(line);
        hasLine = true;
    }
    // The last block has no blank line after it to close it.
    closeBlock();
    return paragraphs;
}

icu::UnicodeString joined(const std::vector<icu::UnicodeString>& parts, const icu::UnicodeString& separator) {
    icu::UnicodeString out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

} // namespace

std::vector<icu::UnicodeString> sentences(const icu::UnicodeString& text, const std::string& language) {
    std::vector<icu::UnicodeString> out;
    // The standard abbreviation suppressions keep "Dr. Smith" in one sentence where ICU has them.
    const icu::Locale locale((language + "@ss=standard").c_str());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createSentenceInstance(locale, status));
    // The empty list tells formatParagraph that no sentences are available.
    if (U_FAILURE(status) || !iterator) return out;
    iterator->setText(text);
    // Sentence rules can break before a character's trailing parts that are not sentence
    // extenders (a skin-tone modifier after a full stop): move such a break to the character's end.
    const GraphemeBoundaries characters(text);
    std::int32_t start = iterator->first();
    for (std::int32_t next = iterator->next(); next != icu::BreakIterator::DONE; next = iterator->next()) {
        const std::int32_t end = characters.ceiling(next);
        // Moving a break to the end of a character can carry it up to or past the next break. If a
        // break at 4 moves to 6 and the next one is also at 6, the second would give an empty
        // piece.
        if (end <= start) continue;
        icu::UnicodeString sentence = UnicodeText::trimmed(icu::UnicodeString(text, start, end - start));
        if (!sentence.isEmpty()) out.push_back(std::move(sentence));
        start = end;
    }
    return out;
}

int wordCount(const icu::UnicodeString& sentence, const std::string& language) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createWordInstance(icu::Locale(language.c_str()), status));
    // Without a word iterator, runs of letters and numbers stand in for word tokens.
    if (U_FAILURE(status) || !iterator)
        return static_cast<int>(UnicodeText::letterOrNumberWords(sentence).size());
    iterator->setText(sentence);
    int count = 0;
    iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next())
        if (iterator->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) ++count;
    return count;
}

std::vector<icu::UnicodeString> formatParagraph(const icu::UnicodeString& paragraph) {
    const std::string language = LanguageGuesser::dominantLanguage(paragraph).value_or(kFallbackLanguage);
    const std::vector<icu::UnicodeString> found = sentences(paragraph, language);
    if (found.empty()) return {paragraph};
    if (found.size() == 1) return {found.front()};

    std::vector<icu::UnicodeString> output;
    std::vector<icu::UnicodeString> group;
    int words = 0;       // c
    int substantial = 0; // k
    const icu::UnicodeString space(u' ');
    for (const icu::UnicodeString& sentence : found) {
        const int w = wordCount(sentence, language);
        const bool isSubstantial = w > kSubstantialSentenceWords;
        // Adding 5 words to a group of 45 gives 50 and still fits, while 6 gives 51 and closes it.
        // Likewise a fifth substantial sentence closes a group that holds four, but a short one
        // such as "Yes." may still join. The check for an empty group lets a 60-word sentence form
        // a group of its own without emitting an empty paragraph first.
        if (!group.empty() && ((substantial > kSentenceLimit && isSubstantial) || words + w > kWordBudget)) {
            output.push_back(joined(group, space));
            group.clear();
            words = 0;
            substantial = 0;
        }
        // The sentence that closed the previous group opens the new one, so its words are counted
        // from zero here.
        group.push_back(sentence);
        words += w;
        if (isSubstantial) ++substantial;
    }
    // The loop emits a group only when another sentence follows, so the last one is still pending.
    if (!group.empty()) output.push_back(joined(group, space));
    return output;
}

icu::UnicodeString format(const icu::UnicodeString& text) {
    const icu::UnicodeString trimmedText = UnicodeText::trimmed(text);
    if (trimmedText.isEmpty()) return trimmedText;
    std::vector<icu::UnicodeString> output;
    for (const icu::UnicodeString& paragraph : inputParagraphs(trimmedText))
        for (icu::UnicodeString& formatted : formatParagraph(paragraph))
            output.push_back(std::move(formatted));
    return joined(output, icu::UnicodeString(u"\n\n"));
}

std::string format(std::string_view text) {
    return UnicodeText::toUtf8(format(UnicodeText::fromUtf8(text)));
}

} // namespace vell::VellParagraphFormatter
