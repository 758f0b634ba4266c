/*
 * Fixes the JSON form of the commands and events exchanged with the recognition worker. Encoding
 * is compared with literal text or key lists, then each message is sent through encode and decode
 * and must come back equal. For the refusals, a valid JSON object is built, one key is removed or
 * spoiled, and decoding must throw JsonDecodingError. Decoding checks only the shape of a message:
 * other versions and unknown event kinds pass here, and judging them is left to the code that
 * receives them.
 */
#include "Base/Json.hpp"
#include "Protocols/RecognitionWorkerCommand.hpp"
#include "Protocols/RecognitionWorkerEvent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vell {
namespace {

using Action = RecognitionWorkerCommand::Action;

// Fixed identifiers let the expected lines be written out in full. They are upper-case because
// that is how encode writes them, and they must stay well formed because the result of parse is
// dereferenced directly.
const Uuid kSession = *Uuid::parse("6B1F0A52-3C4D-4E5F-8A9B-0C1D2E3F4A5B");
const Uuid kRequest = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// Returns the top-level keys in the order they appear in the text. It needs ordered_json, since
// plain nlohmann::json sorts its keys and would hide a wrong order.
std::vector<std::string> keysOf(const std::string& line) {
    std::vector<std::string> keys;
    const auto object = nlohmann::ordered_json::parse(line);
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// Passes only if decode throws JsonDecodingError. Any other exception escapes and fails the whole
// test, while a successful decode is recorded as a non-fatal failure so the caller's loop goes on.
template <typename Decode>
void expectDecodingFails(const nlohmann::json& value, Decode decode, const std::string& what) {
    try {
        (void)decode(value.dump());
        ADD_FAILURE() << what << " decoded: " << value.dump();
    } catch (const JsonDecodingError&) {
    }
}

// ---- Commands ----

nlohmann::json validCommandJson() {
    // Built anew on each call, so a test can spoil one key without affecting the next case.
    return {{"version", 1},
            {"session", kSession.string()},
            {"request", kRequest.string()},
            {"action", "final"},
            {"profile", "parakeet-tdt-0.6b-v2"},
            {"directory", "/models/best"},
            {"audioPath", "/tmp/vell-recognition-1-abc/recording.pcm"}};
}

TEST(RecognitionWorkerCommand, BuildsVersionOneWithAFreshRequestEachTime) {
    const RecognitionWorkerCommand a(kSession, Action::prepare, "whisper-small", "/m");
    const RecognitionWorkerCommand b(kSession, Action::prepare, "whisper-small", "/m");
    EXPECT_EQ(a.version, 1);
    EXPECT_EQ(b.version, 1);
    EXPECT_EQ(a.session, b.session);
    // The request is the only thing that tells two otherwise equal commands apart, and so the only
    // way to match a reply to its command.
    EXPECT_NE(a.request, b.request);
    EXPECT_FALSE(a.request.isNil());
}

TEST(RecognitionWorkerCommand, EncodesKeysInOrderAndLeavesAbsentOptionalsOut) {
    RecognitionWorkerCommand command(kSession, Action::prepare, "whisper-small", "/models/small");
    // Replaces the random request so that the whole line can be compared byte for byte.
    command.request = kRequest;
    // Slashes are written as "\/", and the absent audioPath and samples leave no key behind, not
    // even a null.
    EXPECT_EQ(command.encode(), "{\"version\":1,\"session\":\"6B1F0A52-3C4D-4E5F-8A9B-0C1D2E3F4A5B\","
                                "\"request\":\"11111111-2222-4333-8444-555555555555\",\"action\":\"prepare\","
                                "\"profile\":\"whisper-small\",\"directory\":\"\\/models\\/small\"}");

    const RecognitionWorkerCommand append(kSession, Action::append, "p", "d", std::nullopt,
                                          std::vector<std::uint8_t>{0x00, 0xFF, 0x10});
    EXPECT_EQ(keysOf(append.encode()), (std::vector<std::string>{"version", "session", "request", "action",
                                                                 "profile", "directory", "samples"}));
    // Samples travel as base64: the bytes 00 FF 10 split into the six-bit groups 0, 15, 60 and 16,
    // which are the letters A, P, 8 and Q.
    EXPECT_EQ(nlohmann::json::parse(append.encode())["samples"], "AP8Q");
    EXPECT_EQ(append.encode().find('\n'), std::string::npos);
}

TEST(RecognitionWorkerCommand, EveryActionRoundTrips) {
    const std::pair<Action, std::string_view> actions[] = {
        {Action::prepare, "prepare"}, {Action::begin, "begin"},       {Action::append, "append"},
        {Action::final, "final"},     {Action::validate, "validate"}, {Action::install, "install"},
    };
    // Checks the names in both directions, then the whole message with both optionals absent and
    // both present. The 16,384 sample bytes are the largest chunk the policy allows and become
    // 21,848 base64 characters.
    for (const auto& [action, raw] : actions) {
        EXPECT_EQ(rawValue(action), raw);
        EXPECT_EQ(recognitionActionFromRawValue(raw), action);
        for (const bool withOptionals : {false, true}) {
            const RecognitionWorkerCommand command(
                kSession, action, "parakeet-tdt-0.6b-v2", "/home/u/.local/share/com.vell.app/native/models/x",
                withOptionals ? std::optional<std::string>("/run/user/1000/r/recording.pcm") : std::nullopt,
                withOptionals
                    ? std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(16'384, 0x7F))
                    : std::nullopt);
            const std::string line = command.encode();
            // Only the start of the line is printed on failure, because the samples would flood
            // the output.
            EXPECT_EQ(RecognitionWorkerCommand::decode(line), command) << line.substr(0, 200);
            EXPECT_EQ(nlohmann::json::parse(line)["action"], raw);
        }
    }
    EXPECT_EQ(recognitionActionFromRawValue("Final"), std::nullopt);
    EXPECT_EQ(recognitionActionFromRawValue("cancel"), std::nullopt);
}

TEST(RecognitionWorkerCommand, EveryRequiredKeyIsRequired) {
    for (const char* key : {"version", "session", "request", "action", "profile", "directory"}) {
        nlohmann::json missing = validCommandJson();
        missing.erase(key);
        expectDecodingFails(missing, RecognitionWorkerCommand::decode, std::string("without ") + key);
        // For a required key, null is as bad as leaving it out.
        nlohmann::json null = validCommandJson();
        null[key] = nullptr;
        expectDecodingFails(null, RecognitionWorkerCommand::decode, std::string("null ") + key);
    }
    // Shows that the untouched object decodes, so the failures above come from the key that was
    // changed.
    EXPECT_NO_THROW(RecognitionWorkerCommand::decode(validCommandJson().dump()));
}

TEST(RecognitionWorkerCommand, WrongTypesAndUnknownActionsDoNotDecode) {
    // No value is converted to fit: "1", true and 1.5 are not versions, and a UUID in braces is
    // refused. "AP8" lacks the padding that base64 needs for two bytes, which would be "AP8=".
    const std::vector<std::pair<std::string, nlohmann::json>> cases{
        {"version", "1"},
        {"version", true},
        {"version", 1.5},
        {"session", 5},
        {"session", "not-a-uuid"},
        {"session", "{6B1F0A52-3C4D-4E5F-8A9B-0C1D2E3F4A5B}"},
        {"request", ""},
        {"action", 3},
        {"action", "Final"},
        {"action", "cancel"},
        {"action", ""},
        {"profile", 1},
        {"directory", nlohmann::json::array()},
        {"audioPath", 5},
        {"samples", "not base64!"},
        {"samples", "AP8"},
        {"samples", 12},
    };
    for (const auto& [key, value] : cases) {
        nlohmann::json json = validCommandJson();
        json[key] = value;
        expectDecodingFails(json, RecognitionWorkerCommand::decode, key + " = " + value.dump());
    }
    // The text must be exactly one JSON object; other JSON values, unfinished text and a second
    // object after the first are all refused.
    for (const char* text : {"", "[]", "\"final\"", "{", "{} {}", "null"}) {
        EXPECT_THROW(RecognitionWorkerCommand::decode(text), JsonDecodingError) << text;
    }
}

TEST(RecognitionWorkerCommand, NullOptionalsAndUnknownKeysAreAccepted) {
    nlohmann::json json = validCommandJson();
    // For an optional key, null means the same as absence. Unknown keys are passed over whatever
    // they hold.
    json["audioPath"] = nullptr;
    json["samples"] = nullptr;
    json["future"] = {{"nested", true}};
    const auto command = RecognitionWorkerCommand::decode(json.dump());
    EXPECT_EQ(command.audioPath, std::nullopt);
    EXPECT_EQ(command.samples, std::nullopt);
    EXPECT_EQ(command.action, Action::final);
    EXPECT_EQ(command.session, kSession);

    // The version is read, not checked: refusing another version is each end's own decision.
    json["version"] = 2;
    EXPECT_EQ(RecognitionWorkerCommand::decode(json.dump()).version, 2);
    // Lower-case identifiers are read; they are written upper-case.
    json["session"] = "6b1f0a52-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    EXPECT_EQ(RecognitionWorkerCommand::decode(json.dump()).session, kSession);
}

// ---- Events ----

nlohmann::json validEventJson() {
    return {
        {"version", 1},    {"session", kSession.string()}, {"request", kRequest.string()}, {"kind", "result"},
        {"text", "hello"}, {"milliseconds", 812}};
}

TEST(RecognitionWorkerEvent, WithOnlySessionRequestAndKindEncodesExactlyThoseKeys) {
    const RecognitionWorkerEvent event(kSession, kRequest, "ready");
    EXPECT_EQ(event.encode(), "{\"version\":1,\"session\":\"6B1F0A52-3C4D-4E5F-8A9B-0C1D2E3F4A5B\","
                              "\"request\":\"11111111-2222-4333-8444-555555555555\",\"kind\":\"ready\"}");
    // An event without a request drops the key instead of writing null.
    const RecognitionWorkerEvent partial(kSession, std::nullopt, "partial", "hel");
    EXPECT_EQ(keysOf(partial.encode()), (std::vector<std::string>{"version", "session", "kind", "text"}));
}

TEST(RecognitionWorkerEvent, EveryKindRoundTrips) {
    // The rows cover every kind the contract names plus an unknown one. The partial text mixes
    // multi-byte characters, quotes and a line break, and the progress has enough digits to expose
    // a writer that rounds.
    const std::vector<RecognitionWorkerEvent> events{
        RecognitionWorkerEvent(kSession, kRequest, "ready"),
        RecognitionWorkerEvent(kSession, kRequest, "accepted"),
        RecognitionWorkerEvent(kSession, std::nullopt, "partial", "caf\xC3\xA9 \xE2\x80\x94 \"quoted\"\n"),
        RecognitionWorkerEvent(kSession, kRequest, "progress", std::nullopt, std::nullopt, std::nullopt,
                               0.123456789),
        RecognitionWorkerEvent(kSession, kRequest, "result", "Hello there.", 812),
        RecognitionWorkerEvent(kSession, kRequest, "result", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, "/home/u/models/whisper-small"),
        RecognitionWorkerEvent(kSession, kRequest, "failed", "Quendle didn\xE2\x80\x99t hear a clear phrase.",
                               std::nullopt, "empty"),
        RecognitionWorkerEvent(kSession, kRequest, "something-new"),
    };
    for (const auto& event : events) {
        const std::string line = event.encode();
        EXPECT_EQ(RecognitionWorkerEvent::decode(line), event) << line;
        // The line break inside the partial text must come out escaped, so that a message always
        // occupies a single line.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

TEST(RecognitionWorkerEvent, EveryRequiredKeyIsRequired) {
    for (const char* key : {"version", "session", "kind"}) {
        nlohmann::json missing = validEventJson();
        missing.erase(key);
        expectDecodingFails(missing, RecognitionWorkerEvent::decode, std::string("without ") + key);
    }
    // Unlike a command, an event may lack a request, as partial captions do.
    nlohmann::json withoutRequest = validEventJson();
    withoutRequest.erase("request");
    EXPECT_EQ(RecognitionWorkerEvent::decode(withoutRequest.dump()).request, std::nullopt);
}

TEST(RecognitionWorkerEvent, WrongTypesDoNotDecode) {
    // Booleans are not accepted as numbers, and milliseconds must be a JSON integer, so 1.5 is
    // refused and not truncated.
    const std::vector<std::pair<std::string, nlohmann::json>> cases{
        {"version", "1"},
        {"version", false},
        {"session", "x"},
        {"request", 7},
        {"kind", 1},
        {"text", 5},
        {"milliseconds", 1.5},
        {"milliseconds", "812"},
        {"milliseconds", true},
        {"failureKind", 3},
        {"progress", "0.5"},
        {"progress", true},
        {"directory", 1},
    };
    for (const auto& [key, value] : cases) {
        nlohmann::json json = validEventJson();
        json[key] = value;
        expectDecodingFails(json, RecognitionWorkerEvent::decode, key + " = " + value.dump());
    }
}

TEST(RecognitionWorkerEvent, NullOptionalsUnknownKeysAndAnyKindDecode) {
    nlohmann::json json = validEventJson();
    json["request"] = nullptr;
    json["progress"] = nullptr;
    // The kind is kept as plain text, so decoding succeeds and it is the contract's judge that
    // turns an unknown kind into a violation.
    json["kind"] = "whatever";
    json["extra"] = 1;
    // A whole number is fine for progress and reads as the double 1.0.
    json["progress"] = 1;
    const auto event = RecognitionWorkerEvent::decode(json.dump());
    EXPECT_EQ(event.request, std::nullopt);
    EXPECT_EQ(event.kind, "whatever");
    EXPECT_EQ(event.progress, 1.0);
    EXPECT_EQ(event.milliseconds, 812);
}

TEST(RecognitionWorkerEvent, AProgressThatIsNotFiniteCannotBeEncoded) {
    // JSON has no notation for NaN or infinity, and nlohmann's own dump would write null in their
    // place. Throwing keeps the value from being lost silently.
    for (const double progress :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        const RecognitionWorkerEvent event(kSession, kRequest, "progress", std::nullopt, std::nullopt,
                                           std::nullopt, progress);
        EXPECT_THROW((void)event.encode(), JsonEncodingError);
    }
}

} // namespace
} // namespace vell
