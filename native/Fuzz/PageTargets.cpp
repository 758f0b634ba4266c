// What the main window's page sends in: the script bridge's message bodies, and the input of its
// REST-like requests (method, route path with its query, body) as the router reads it before a
// route acts. Both run without a web view or a controller.
#include "FuzzTargets.hpp"

#include "Base/Json.hpp"
#include "Base/UnicodeText.hpp"
#include "Base/Utf8.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"
#include "Page/NativeParityJSON.hpp"
#include "Page/NativeParityPageRequest.hpp"
#include "Page/NativeParityRequestInput.hpp"
#include "Page/NativeParitySettingsPatch.hpp"
#include "Text/VellTextReplacement.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>
#include <set>
#include <string>

namespace vell::Fuzz {

namespace {

using json = nlohmann::json;

// A body either decodes to an id, a command and an object of arguments taken from it, or is
// dropped; it is dropped only when it is not an object holding an integer id and a string
// command. What decodes, written again, decodes to the same request; the reply's wrapping of the
// arguments reads back as them.
void bridgeMessage(const std::uint8_t* data, std::size_t size) {
    const std::string body(bytes(data, size));
    const std::optional<NativeParityPageRequest> request = NativeParityPageRequest::decode(body);

    json message;
    try {
        message = parseJson(body);
    } catch (const JsonDecodingError&) {
        VELL_FUZZ_CHECK(!request);
        return;
    }
    const bool plainInteger = message.is_object() && message.contains("id") &&
                              (message["id"].is_number_integer() &&
                               (!message["id"].is_number_unsigned() ||
                                message["id"].get<std::uint64_t>() <=
                                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (plainInteger && message["command"].is_string()) VELL_FUZZ_CHECK(request);
    if (!request) return;

    VELL_FUZZ_CHECK(message.is_object() && message["command"].is_string());
    VELL_FUZZ_CHECK(message["command"].get_ref<const std::string&>() == request->command);
    VELL_FUZZ_CHECK(message["id"].is_number());
    if (plainInteger) VELL_FUZZ_CHECK(message["id"].get<std::int64_t>() == request->id);
    if (message["id"].is_number_float())
        VELL_FUZZ_CHECK(static_cast<double>(request->id) == message["id"].get<double>());
    VELL_FUZZ_CHECK(request->arguments.is_object());
    const auto args = message.find("args");
    VELL_FUZZ_CHECK(request->arguments ==
                    (args != message.end() && args->is_object() ? *args : json::object()));

    const std::string again =
        writeJson(json{{"id", request->id}, {"command", request->command}, {"args", request->arguments}});
    const std::optional<NativeParityPageRequest> reread = NativeParityPageRequest::decode(again);
    VELL_FUZZ_CHECK(reread && reread->id == request->id && reread->command == request->command &&
                    reread->arguments == request->arguments);

    const std::string wrapped = NativeParityJSON::string(request->arguments);
    VELL_FUZZ_CHECK(wrapped.find("\xE2\x80\xA8") == std::string::npos &&
                    wrapped.find("\xE2\x80\xA9") == std::string::npos);
    const json unwrapped = parseJson(wrapped);
    VELL_FUZZ_CHECK(unwrapped.is_object() && unwrapped.size() == 1 && unwrapped.contains("value"));
    VELL_FUZZ_CHECK(unwrapped["value"] == request->arguments);
}

bool refusedAsInvalid(const NativeParityError& error) {
    return error.errorCase() == NativeParityErrorCase::invalidArguments &&
           std::string_view(error.what()) == NativeParityError::invalidArgumentsText;
}

// Line 1: the method; line 2: the path; the rest: the body (not an object is no body). Every
// check refuses bad input only as invalid arguments, and what it takes keeps its limits: a
// transcript of 1 to 20,000 characters, trimmed; at most 24 icon names, as sent; a list limit of
// 1 to 200 and an offset of at least 0; integers that read back from their own decimal text.
void pageRequest(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = bytes(data, size);
    const std::size_t first = input.find('\n');
    if (first == std::string_view::npos) return;
    const std::size_t second = input.find('\n', first + 1);
    if (second == std::string_view::npos) return;
    const std::string methodText(input.substr(0, first));
    const std::string path(input.substr(first + 1, second - first - 1));
    json body;
    try {
        body = parseJson(input.substr(second + 1));
    } catch (const JsonDecodingError&) {
    }
    if (!body.is_object()) body = json::object();

    const std::string method = NativeParityRequestInput::method(methodText);
    VELL_FUZZ_CHECK(method.size() == methodText.size());
    VELL_FUZZ_CHECK(NativeParityRequestInput::method(method) == method);
    for (std::size_t i = 0; i < method.size(); ++i)
        VELL_FUZZ_CHECK(method[i] == methodText[i] || (methodText[i] >= 'a' && methodText[i] <= 'z'));

    const NativeParityRequestInput::Route route = NativeParityRequestInput::route(path);
    VELL_FUZZ_CHECK(route.path == path || isValidUtf8(route.path));
    if (route.path == path && !isValidUtf8(path)) VELL_FUZZ_CHECK(route.queryItems.empty());

    const auto query = NativeParityHistoryPayloads::ListQuery::parse(route.queryItems);
    VELL_FUZZ_CHECK(query.limit >= 1 && query.limit <= NativeParityHistoryPayloads::maximumLimit);
    VELL_FUZZ_CHECK(query.offset >= 0);
    VELL_FUZZ_CHECK(UnicodeText::trimmed(query.text) == query.text);
    VELL_FUZZ_CHECK(UnicodeText::trimmed(query.application) == query.application);
    for (const auto& [name, value] : route.queryItems) {
        if (!value) continue;
        if (const auto number = NativeParityHistoryPayloads::parseInteger(*value))
            VELL_FUZZ_CHECK(NativeParityHistoryPayloads::parseInteger(std::to_string(*number)) == number);
    }

    if (const auto text = NativeParityRequestInput::rest(route.path, "/history/")) {
        try {
            const Uuid id = NativeParityRequestInput::recordID(*text);
            VELL_FUZZ_CHECK(Uuid::parse(id.string()) == id);
        } catch (const NativeParityError& error) {
            VELL_FUZZ_CHECK(refusedAsInvalid(error));
            VELL_FUZZ_CHECK(!Uuid::parse(*text));
        }
    }

    try {
        const std::string transcript = NativeParityRequestInput::editedTranscript(body);
        VELL_FUZZ_CHECK(!transcript.empty() && UnicodeText::trimmed(transcript) == transcript);
        VELL_FUZZ_CHECK(UnicodeText::graphemeCount(transcript) <=
                        NativeParityRequestInput::maximumTranscriptCharacters);
        VELL_FUZZ_CHECK(transcript == UnicodeText::trimmed(body["transcript"].get_ref<const std::string&>()));
    } catch (const NativeParityError& error) {
        VELL_FUZZ_CHECK(refusedAsInvalid(error));
    }

    try {
        const std::vector<std::string> names = NativeParityRequestInput::iconNames(body);
        VELL_FUZZ_CHECK(names.size() <= NativeParityHistoryPayloads::maximumIconNames);
        // Compared element by element: GCC 12 at -O3 misreads a json built from the whole vector
        // as an out-of-bounds access (-Warray-bounds).
        const json& listed = body.at("applications");
        VELL_FUZZ_CHECK(listed.is_array() && listed.size() == names.size());
        for (std::size_t k = 0; k < names.size(); ++k)
            VELL_FUZZ_CHECK(listed[k].is_string() && listed[k].get_ref<const std::string&>() == names[k]);
    } catch (const NativeParityError& error) {
        VELL_FUZZ_CHECK(refusedAsInvalid(error));
    }
}

// The settings patch's lists. A patch that is not an object is an empty one. The kept vocabulary
// and rules are valid UTF-8, trimmed, within their limits and distinct by folded case and
// diacritics; and what the page reads back (the terms joined by ", ", the rules with their ids)
// sent again keeps exactly them, so saving the settings page unchanged changes nothing.
void settingsPatch(const std::uint8_t* data, std::size_t size) {
    using Patch = NativeParitySettingsPatch;
    json patch;
    try {
        patch = parseJson(bytes(data, size));
    } catch (const JsonDecodingError&) {
        return;
    }
    if (!patch.is_object()) patch = json::object();
    const auto distinct = [](std::set<std::u16string>& seen, const std::string& text) {
        const icu::UnicodeString folded = UnicodeText::foldedCaseAndDiacritics(UnicodeText::fromUtf8(text));
        return seen.emplace(folded.getBuffer(), static_cast<std::size_t>(folded.length())).second;
    };
    const auto trimmed = [](const std::string& text) { return UnicodeText::trimmed(text) == text; };

    if (const auto vocabulary = patch.find("vocabulary"); vocabulary != patch.end() && vocabulary->is_string()) {
        const std::vector<std::string> terms =
            Patch::normalizedVocabulary(vocabulary->get_ref<const std::string&>(), Patch::vocabularyLimit);
        VELL_FUZZ_CHECK(terms.size() <= Patch::vocabularyLimit);
        std::set<std::u16string> seen;
        std::string joined;
        for (const std::string& term : terms) {
            VELL_FUZZ_CHECK(!term.empty() && isValidUtf8(term) && term.find(',') == std::string::npos);
            VELL_FUZZ_CHECK(trimmed(term));
            VELL_FUZZ_CHECK(UnicodeText::graphemeCount(term) <= Patch::vocabularyTermLength);
            VELL_FUZZ_CHECK(distinct(seen, term));
            if (!joined.empty()) joined += ", ";
            joined += term;
        }
        // One known change: a later term that begins with a mark joining what precedes it comes
        // back with the separator's space, which the mark makes part of its first character; it
        // then folds like any other term and may equal an earlier one.
        std::vector<std::string> expected;
        std::set<std::u16string> seenAgain;
        for (std::size_t i = 0; i < terms.size(); ++i) {
            std::string term = terms[i];
            UChar32 first = 0;
            U8_GET_UNSAFE(reinterpret_cast<const std::uint8_t*>(term.data()), 0, first);
            const auto kind = u_getIntPropertyValue(first, UCHAR_GRAPHEME_CLUSTER_BREAK);
            if (i > 0 && (kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK))
                term.insert(0, " ");
            if (distinct(seenAgain, term)) expected.push_back(std::move(term));
        }
        VELL_FUZZ_CHECK(Patch::normalizedVocabulary(joined, Patch::vocabularyLimit) == expected);
    }

    if (const auto items = patch.find("wordReplacements"); items != patch.end()) {
        const std::vector<VellWordReplacement> rules = Patch::normalizedWordReplacements(*items);
        VELL_FUZZ_CHECK(rules.size() <= Patch::wordReplacementLimit);
        if (!items->is_array()) VELL_FUZZ_CHECK(rules.empty());
        std::set<std::u16string> seen;
        json again = json::array();
        for (const VellWordReplacement& rule : rules) {
            VELL_FUZZ_CHECK(!rule.id.isNil());
            VELL_FUZZ_CHECK(isValidUtf8(rule.source) && isValidUtf8(rule.replacement));
            VELL_FUZZ_CHECK(!rule.replacement.empty() && trimmed(rule.replacement) && trimmed(rule.source));
            VELL_FUZZ_CHECK(UnicodeText::graphemeCount(rule.replacement) <= Patch::replacementTextLength);
            VELL_FUZZ_CHECK(UnicodeText::graphemeCount(rule.source) <= Patch::replacementSourceLength);
            VELL_FUZZ_CHECK(!VellTextReplacement::sourceVariants(rule.source).empty());
            VELL_FUZZ_CHECK(distinct(seen, rule.source));
            again.push_back({{"id", rule.id.string()}, {"source", rule.source}, {"replacement", rule.replacement}});
        }
        VELL_FUZZ_CHECK(Patch::normalizedWordReplacements(again) == rules);
    }
}

} // namespace

std::vector<Target> pageTargets() {
    return {{"bridge-message", bridgeMessage}, {"page-request", pageRequest}, {"settings-patch", settingsPatch}};
}

} // namespace vell::Fuzz
