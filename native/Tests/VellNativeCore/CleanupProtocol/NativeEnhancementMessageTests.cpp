/*
 * Fixes the JSON form of the enhancement request and response, each written as one line. Exact
 * strings check what encode() writes, round trips check that decode() gives it back, and damaged
 * lines check what decode() refuses. Two helpers take a valid line and change one key, so each
 * refusal has a single cause. Requests need all seven keys, while a response may lack its session
 * and request identifiers.
 */
#include "Base/JsonDecodingError.hpp"
#include "Protocols/NativeEnhancementRequest.hpp"
#include "Protocols/NativeEnhancementResponse.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vell {
namespace {

using Command = NativeEnhancementRequest::Command;

// Parsing returns an optional that is read without a check, so these literals must stay valid. The
// session has letters, which lets a test compare upper and lower case; the two values differ, so
// mixing them up shows.
const Uuid kSession = *Uuid::parse("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9");
const Uuid kRequest = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// Holds a path with slashes and an accented term, so escaping and UTF-8 are covered by each test
// that starts from it.
NativeEnhancementRequest sampleRequest() {
    return NativeEnhancementRequest("so um we should meet at three", "/home/u/.local/share/model.gguf",
                                    {"Quendle", "caf\u00E9"}, Command::correct,
                                    NativeEnhancementRequest::currentVersion, kSession, kRequest);
}

// A valid request line with one key replaced (or removed when `value` is discarded).
std::string requestLineWith(const std::string& key, const nlohmann::json& value, bool remove = false) {
    // The flag alone decides on removal; the value is then ignored. Passing a null value without
    // the flag writes an explicit null, which is a different case from an absent key. The library
    // writes keys in alphabetical order, which is harmless because decode() accepts any order.
    nlohmann::json object = nlohmann::json::parse(sampleRequest().encode());
    if (remove) {
        object.erase(key);
    } else {
        object[key] = value;
    }
    return object.dump();
}

std::string responseLineWith(const std::string& key, const nlohmann::json& value, bool remove = false) {
    // Written out by hand instead of going through encode(), so these lines do not change along
    // with the encoder. Both identifiers are present and valid.
    nlohmann::json object = {{"session", kSession.string()},
                             {"request", kRequest.string()},
                             {"version", 2},
                             {"text", "Hello."},
                             {"outcome", "applied"}};
    if (remove) {
        object.erase(key);
    } else {
        object[key] = value;
    }
    return object.dump();
}

TEST(NativeEnhancementRequest, EncodesKeysInFieldOrderOnOneLine) {
    // Slashes are escaped, whereas é is written as raw UTF-8. The expected text is split around
    // that letter because escapes are not processed inside a raw string.
    EXPECT_EQ(
        sampleRequest().encode(),
        R"({"session":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","request":"11111111-2222-4333-8444-555555555555",)"
        R"("version":2,"command":"correct","text":"so um we should meet at three",)"
        R"("modelPath":"\/home\/u\/.local\/share\/model.gguf","vocabulary":["Quendle","caf)"
        "\u00E9"
        R"("]})");
    const NativeEnhancementRequest prepare("", "/m.gguf", {}, Command::prepare, 2, kSession, kRequest);
    // An empty text and an empty vocabulary are still written, since decode() treats an absent key
    // as an error.
    EXPECT_NE(
        prepare.encode().find(R"("command":"prepare","text":"","modelPath":"\/m.gguf","vocabulary":[]})"),
        std::string::npos);
    EXPECT_EQ(prepare.encode().find('\n'), std::string::npos);
}

TEST(NativeEnhancementRequest, RoundTripsEveryCommand) {
    // The text has a line feed, quotes and characters outside ASCII, which must all survive. The
    // empty vocabulary term stays in its place as well, because the message carries the list as
    // given and leaves filtering to whoever builds the prompt.
    for (const Command command : {Command::prepare, Command::correct, Command::shutdown}) {
        const NativeEnhancementRequest request("line one\nline \"two\" \u2014 \U0001F600",
                                               "/path/with space/x.gguf", {"a", "", "b"}, command, 2,
                                               kSession, kRequest);
        EXPECT_EQ(NativeEnhancementRequest::decode(request.encode()), request);
    }
}

TEST(NativeEnhancementRequest, DecodesKeysInAnyOrderIgnoringUnknownOnesAndAnyVersion) {
    // Version 7 is decoded and handed on, so judging the version is up to the receiver. The
    // lower-case session equals kSession, so the case of hexadecimal digits carries no meaning.
    const auto decoded = NativeEnhancementRequest::decode(
        R"({"vocabulary":[],"extra":{"x":1},"modelPath":"m","text":"t","command":"shutdown","version":7,)"
        R"("request":"11111111-2222-4333-8444-555555555555","session":"0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9"})");
    EXPECT_EQ(decoded, NativeEnhancementRequest("t", "m", {}, Command::shutdown, 7, kSession, kRequest));
}

TEST(NativeEnhancementRequest, EqualityComparesEveryFieldAndTextsCanonically) {
    const NativeEnhancementRequest base = sampleRequest();
    // Each change is made on a fresh copy, so one field differs at a time and a failure names the
    // comparison that was left out.
    auto with = [&](auto change) {
        NativeEnhancementRequest copy = base;
        change(copy);
        return copy;
    };
    // The decomposed é is the one change that keeps the requests equal. The order and number of
    // terms do matter, as the next two checks show.
    EXPECT_EQ(base, with([](auto& r) { r.vocabulary[1] = "cafe\u0301"; }));
    EXPECT_NE(base, with([](auto& r) { r.vocabulary = {"caf\u00E9", "Quendle"}; }));
    EXPECT_NE(base, with([](auto& r) { r.vocabulary.pop_back(); }));
    EXPECT_NE(base, with([](auto& r) { r.text += " "; }));
    EXPECT_NE(base, with([](auto& r) { r.modelPath = "/other"; }));
    EXPECT_NE(base, with([](auto& r) { r.command = Command::prepare; }));
    EXPECT_NE(base, with([](auto& r) { r.version = 1; }));
    EXPECT_NE(base, with([](auto& r) { r.session = kRequest; }));
    EXPECT_NE(base, with([](auto& r) { r.request = kSession; }));
}

TEST(NativeEnhancementRequest, RefusesMissingKeysWrongTypesAndUnknownCommands) {
    std::vector<std::string> lines;
    // Each key is tried both absent and null. Unlike the identifiers of a response, none of these
    // may be null. A new required field belongs in this list.
    for (const char* key : {"session", "request", "version", "command", "text", "modelPath", "vocabulary"}) {
        lines.push_back(requestLineWith(key, nullptr, true));
        lines.push_back(requestLineWith(key, nullptr));
    }
    lines.push_back(requestLineWith("session", "not-a-uuid"));
    // Braces around an identifier are refused, although some UUID parsers take them.
    lines.push_back(requestLineWith("session", "{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}"));
    lines.push_back(requestLineWith("request", 42));
    lines.push_back(requestLineWith("version", "2"));
    // A fraction is refused instead of being cut to 2, and true is not taken as 1.
    lines.push_back(requestLineWith("version", 2.5));
    lines.push_back(requestLineWith("version", true));
    lines.push_back(requestLineWith("command", "Correct"));
    lines.push_back(requestLineWith("command", "CORRECT"));
    lines.push_back(requestLineWith("command", "restart"));
    lines.push_back(requestLineWith("text", 5));
    lines.push_back(requestLineWith("modelPath", nlohmann::json::array({"m"})));
    lines.push_back(requestLineWith("vocabulary", "Quendle"));
    // One element of the wrong type spoils the whole list; it is not skipped.
    lines.push_back(requestLineWith("vocabulary", nlohmann::json::array({"a", 1})));
    lines.push_back(requestLineWith("vocabulary", nlohmann::json::array({"a", nullptr})));
    // Broken syntax, an empty line, a top level that is no object and text after the object must
    // all raise the same exception as a wrong field, so a caller needs one handler.
    lines.insert(lines.end(), {"", "[]", "null", "{", R"({"session":1} trailing)"});
    for (const std::string& line : lines) {
        EXPECT_THROW(NativeEnhancementRequest::decode(line), JsonDecodingError) << line;
    }
}

TEST(NativeEnhancementResponse, AbsentIdentifiersAreLeftOutAndReadBackAbsent) {
    const NativeEnhancementResponse pending("same text", GrammarCorrectionOutcome::unchanged, 2, std::nullopt,
                                            std::nullopt);
    // An absent identifier leaves no key behind, not even a null one.
    EXPECT_EQ(pending.encode(), R"({"version":2,"text":"same text","outcome":"unchanged"})");
    const auto decoded = NativeEnhancementResponse::decode(pending.encode());
    EXPECT_EQ(decoded.session, std::nullopt);
    EXPECT_EQ(decoded.request, std::nullopt);
    EXPECT_EQ(decoded, pending);
    // An explicit null is absent too.
    EXPECT_EQ(NativeEnhancementResponse::decode(
                  R"({"session":null,"request":null,"version":2,"text":"same text","outcome":"unchanged"})"),
              pending);
}

TEST(NativeEnhancementResponse, EncodesIdentifiersFirstAndRoundTripsEveryOutcome) {
    const NativeEnhancementResponse answered("Too short.", GrammarCorrectionOutcome::tooShort, 2, kSession,
                                             kRequest);
    EXPECT_EQ(
        answered.encode(),
        R"({"session":"0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9","request":"11111111-2222-4333-8444-555555555555",)"
        R"("version":2,"text":"Too short.","outcome":"too_short"})");
    // The loop takes its outcomes from allCases, so a new one listed there is covered without a
    // change here. Session is set and request is not, which shows that each identifier is optional
    // on its own.
    for (const GrammarCorrectionOutcome outcome : GrammarCorrectionOutcomes::allCases) {
        const NativeEnhancementResponse response("text", outcome, 2, kSession, std::nullopt);
        const auto decoded = NativeEnhancementResponse::decode(response.encode());
        EXPECT_EQ(decoded, response) << rawValue(outcome);
    }
}

TEST(NativeEnhancementResponse, EqualityTellsAbsentFromPresentIdentifiers) {
    const NativeEnhancementResponse a("x", GrammarCorrectionOutcome::applied, 2, kSession, kRequest);
    // An absent identifier is not a wildcard: it equals only another absent one.
    EXPECT_NE(a,
              NativeEnhancementResponse("x", GrammarCorrectionOutcome::applied, 2, std::nullopt, kRequest));
    EXPECT_NE(a,
              NativeEnhancementResponse("x", GrammarCorrectionOutcome::applied, 2, kSession, std::nullopt));
    EXPECT_NE(a, NativeEnhancementResponse("x", GrammarCorrectionOutcome::unchanged, 2, kSession, kRequest));
    EXPECT_NE(a, NativeEnhancementResponse("x", GrammarCorrectionOutcome::applied, 3, kSession, kRequest));
    EXPECT_EQ(NativeEnhancementResponse("caf\u00E9", GrammarCorrectionOutcome::applied, 2, std::nullopt,
                                        std::nullopt),
              NativeEnhancementResponse("cafe\u0301", GrammarCorrectionOutcome::applied, 2, std::nullopt,
                                        std::nullopt));
}

TEST(NativeEnhancementResponse, RefusesMissingKeysWrongTypesAndUnknownOutcomes) {
    // Outcomes must match their wire spelling exactly: too_short is read, while the enumerator's
    // own name tooShort is not. An identifier may be absent, but one that is present has to be a
    // whole UUID, so a shortened one and a number are refused.
    const std::string lines[] = {
        responseLineWith("version", nullptr, true), responseLineWith("text", nullptr, true),
        responseLineWith("outcome", nullptr, true), responseLineWith("text", nullptr),
        responseLineWith("outcome", "tooShort"),    responseLineWith("outcome", "Applied"),
        responseLineWith("outcome", "timedOut"),    responseLineWith("outcome", 3),
        responseLineWith("version", "2"),           responseLineWith("text", false),
        responseLineWith("session", "0A1B2C3D"),    responseLineWith("request", 7),
    };
    for (const std::string& line : lines) {
        EXPECT_THROW(NativeEnhancementResponse::decode(line), JsonDecodingError) << line;
    }
    // The same helper gives lines that decode when the new value is valid, so the refusals above
    // come from the changed key and not from the rest of the line. Like the request, the response
    // accepts a version other than 2.
    EXPECT_EQ(NativeEnhancementResponse::decode(responseLineWith("version", 1)).version, 1);
    EXPECT_EQ(NativeEnhancementResponse::decode(responseLineWith("outcome", "too_short")).outcome,
              GrammarCorrectionOutcome::tooShort);
}

} // namespace
} // namespace vell
