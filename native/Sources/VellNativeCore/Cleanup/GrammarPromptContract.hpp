#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// The two chat messages that the cleanup worker gives the language model for one transcript: the
// instructions (with the user's saved terms as spelling guidance) and the fenced transcript.
namespace vell::GrammarPromptContract {

struct Message {
    std::string role; // "system" or "user"
    std::string content;

    // Contents compare by canonical equivalence.
    friend bool operator==(const Message& a, const Message& b);
};

// Seven lines joined by line feeds, 1,039 bytes of UTF-8 (the dashes of line 2 are em dashes).
extern const std::string_view systemPrompt;

// The most saved terms the vocabulary block lists.
inline constexpr std::size_t maximumVocabularyTerms = 100;

// The system message (systemPrompt, then the vocabulary block when any term is left after
// trimming and removing duplicates that differ only in letter case) and the user message
// ("<<<", the transcript without fences, ">>>"). The transcript is not trimmed here.
std::array<Message, 2> messages(std::string_view transcript, const std::vector<std::string>& vocabulary);

} // namespace vell::GrammarPromptContract
