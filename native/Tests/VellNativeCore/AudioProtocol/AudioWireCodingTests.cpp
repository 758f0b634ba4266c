/*
 * Pins the JSON text of worker commands and events, in both directions. Encoding is compared with
 * exact strings, so key order, escaping and the omission of absent fields are all part of the
 * format. Decoding is strict about missing keys, wrong types and ranges, which raise
 * JsonDecodingError, but lenient about unknown keys, nulls and other protocol versions. Judging
 * version and action is therefore left to whoever receives the decoded value. The epoch and
 * session constants are shared by the tests.
 */
#include "Base/JsonDecodingError.hpp"
#include "Base/JsonEncodingError.hpp"
#include "Protocols/AudioWorkerCommand.hpp"
#include "Protocols/AudioWorkerEvent.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vell {
namespace {

// Uuid::parse returns an optional that is dereferenced without a test, so the literals here must
// stay valid; reading an empty optional is undefined behaviour.
const Uuid kEpoch = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid kSession = *Uuid::parse("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");
// The text is kept apart from the Uuid values so that the expected JSON does not depend on the
// Uuid formatter being tested through encode.
const std::string kEpochText = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const std::string kSessionText = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";

TEST(AudioWorkerCommandCoding, EncodesKeysInOrderAndLeavesAbsentDevicesOut) {
    struct Case {
        AudioWorkerCommand command;
        std::string json;
    };
    // The rows cover no device, both device values, and a UID alone. 4294967295 is the largest
    // 32-bit identifier, and the slash in "USB/Mic:1" is expected as \/ because the encoder
    // escapes it.
    const std::vector<Case> cases = {
        {AudioWorkerCommand("stop", kSession, std::nullopt, std::nullopt, kEpoch),
         R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","action":"stop","session":")" +
             kSessionText + "\"}"},
        {AudioWorkerCommand("start", kSession, 4'294'967'295u, "USB/Mic:1", kEpoch),
         R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","action":"start","session":")" +
             kSessionText + R"(","deviceID":4294967295,"deviceUID":"USB\/Mic:1"})"},
        {AudioWorkerCommand("start", kSession, std::nullopt, "BuiltInMicrophoneDevice", kEpoch),
         R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","action":"start","session":")" +
             kSessionText + R"(","deviceUID":"BuiltInMicrophoneDevice"})"},
    };
    for (const Case& c : cases) {
        // Comparing against fixed text as well as decoding it catches a change made to both
        // directions alike, which a plain round trip would let through.
        EXPECT_EQ(c.command.encode(), c.json);
        EXPECT_EQ(AudioWorkerCommand::decode(c.json), c.command);
    }
    EXPECT_EQ(AudioWorkerCommand::version, 2);
}

TEST(AudioWorkerCommandCoding, DecodingIsStrictAboutRequiredKeysTypesAndRanges) {
    // An object left open on purpose: it holds a good version, epoch and session, so what a row
    // appends, or the missing action, is the sole reason for the failure. Rows that need one of
    // these three keys missing or broken spell out the whole line.
    const std::string head =
        R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","session":")" + kSessionText + "\"";
    const std::vector<std::string> bad = {
        head + "}",                                           // no action
        head + R"(,"action":7})",                             // action not a string
        head + R"(,"action":"start","deviceID":4294967296})", // beyond 32 bits
        head + R"(,"action":"start","deviceID":-1})",
        head + R"(,"action":"start","deviceID":1.5})",
        head + R"(,"action":"start","deviceID":"7"})",
        head + R"(,"action":"start","deviceUID":7})",
        R"({"epoch":")" + kEpochText + R"(","action":"start","session":")" + kSessionText + "\"}",
        R"({"protocolVersion":"2","epoch":")" + kEpochText + R"(","action":"start","session":")" +
            kSessionText + "\"}",
        R"({"protocolVersion":2,"epoch":"not-a-uuid","action":"start","session":")" + kSessionText + "\"}",
        R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","action":"start"})",
        R"({"protocolVersion":2,"epoch":null,"action":"start","session":")" + kSessionText + "\"}",
        "[]",
        "",
        head + R"(,"action":"start"} trailing)",
    };
    for (const std::string& line : bad) {
        // The line is streamed into the message because the rows carry no names.
        EXPECT_THROW(AudioWorkerCommand::decode(line), JsonDecodingError) << line;
    }
}

TEST(AudioWorkerCommandCoding, DecodingKeepsOtherVersionsAndIgnoresUnknownKeysAndNulls) {
    // Version 3 and the action "dance" are well-formed values of the right type, so decode keeps
    // them as they are. The nested "extra" object must be skipped whole, and a null deviceID reads
    // as absent, whereas a string there would throw.
    const std::string line = R"({"protocolVersion":3,"extra":{"x":1},"epoch":")" + kEpochText +
                             R"(","action":"dance","session":")" + kSessionText + R"(","deviceID":null})";
    const AudioWorkerCommand command = AudioWorkerCommand::decode(line);
    EXPECT_EQ(command.protocolVersion, 3);
    EXPECT_EQ(command.action, "dance");
    EXPECT_FALSE(command.deviceID.has_value());
    // Identifiers are accepted in lower case and written back in upper case.
    std::string lower =
        R"({"protocolVersion":2,"epoch":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","action":"stop","session":")" +
        kSessionText + "\"}";
    // Comparing with the value parsed from upper case shows that letter case does not affect Uuid
    // equality.
    EXPECT_EQ(AudioWorkerCommand::decode(lower).epoch, kEpoch);
}

// Fields left out of the initializer must vanish from the JSON rather than appear as null. The
// version is not given either, so the event supplies 2 itself.
TEST(AudioWorkerEventCoding, RequiredFieldsOnlyEncodeExactlyFourKeys) {
    const AudioWorkerEvent event({.kind = "stopped", .session = kSession, .epoch = kEpoch});
    EXPECT_EQ(event.protocolVersion, 2);
    const std::string expected = R"({"protocolVersion":2,"epoch":")" + kEpochText +
                                 R"(","kind":"stopped","session":")" + kSessionText + "\"}";
    EXPECT_EQ(event.encode(), expected);
    EXPECT_EQ(AudioWorkerEvent::decode(expected), event);
}

TEST(AudioWorkerEventCoding, EveryFieldEncodesInOrderAndRoundTrips) {
    // The designators follow the declaration order of the fields, as C++20 demands, while the JSON
    // has its own order: epoch and reusedPreparation come before kind. The whole-number rate 44100
    // is written without a fraction.
    const AudioWorkerEvent ready({.kind = "ready",
                                  .session = kSession,
                                  .route = AudioCaptureRoute(73, "USB/1", 44'100, 2),
                                  .epoch = kEpoch,
                                  .reusedPreparation = true});
    EXPECT_EQ(ready.encode(),
              R"({"protocolVersion":2,"epoch":")" + kEpochText +
                  R"(","reusedPreparation":true,"kind":"ready","session":")" + kSessionText +
                  R"(","route":{"deviceID":73,"deviceUID":"USB\/1","sampleRate":44100,"channels":2}})");

    // The bytes 01 00 FF give the base64 text "AQD/" and the last byte 7F gives "fw==", so one
    // sample covers padding and the escaped slash. The sequence is the largest 64-bit value,
    // 18446744073709551615, which a codec passing it through a double would round up to 2^64.
    const AudioWorkerEvent audio({.kind = "audio",
                                  .session = kSession,
                                  .samples = std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0x7F},
                                  .level = 0.25,
                                  .message = "note",
                                  .epoch = kEpoch,
                                  .sequence = std::numeric_limits<std::uint64_t>::max()});
    EXPECT_EQ(audio.encode(), R"({"protocolVersion":2,"epoch":")" + kEpochText +
                                  R"(","sequence":18446744073709551615,"kind":"audio","session":")" +
                                  kSessionText + R"(","samples":"AQD\/fw==","level":0.25,"message":"note"})");

    // The lowest 32-bit status checks that the sign and full range survive encoding.
    const AudioWorkerEvent failed(
        {.kind = "failed",
         .session = kSession,
         .failureKind = "input_unavailable",
         .epoch = kEpoch,
         .diagnostic = AudioCaptureDiagnostic(AudioCaptureDiagnostic::Stage::directStart,
                                              std::numeric_limits<std::int32_t>::min())});
    EXPECT_EQ(
        failed.encode(),
        R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","kind":"failed","session":")" + kSessionText +
            R"(","failureKind":"input_unavailable","diagnostic":{"stage":"directStart","status":-2147483648}})");

    const AudioWorkerEvent noStatus(
        {.kind = "failed",
         .session = kSession,
         .epoch = kEpoch,
         .diagnostic = AudioCaptureDiagnostic(AudioCaptureDiagnostic::Stage::resolveDevice, std::nullopt)});
    // With no status the diagnostic object closes right after the stage; searching for the closing
    // brace too proves that no null status was written.
    EXPECT_NE(noStatus.encode().find(R"("diagnostic":{"stage":"resolveDevice"})"), std::string::npos);

    // Pointers let the loop visit the four events without copying them.
    for (const AudioWorkerEvent* event : {&ready, &audio, &failed, &noStatus}) {
        EXPECT_EQ(AudioWorkerEvent::decode(event->encode()), *event) << event->encode();
    }
}

TEST(AudioWorkerEventCoding, NonFiniteNumbersCannotBeEncoded) {
    const AudioWorkerEvent level({.kind = "audio",
                                  .session = kSession,
                                  .level = std::numeric_limits<double>::quiet_NaN(),
                                  .epoch = kEpoch});
    // JSON has no notation for NaN or infinity. The event can still be built with one, and the
    // error comes from encode, so callers must expect the throw there.
    EXPECT_THROW(level.encode(), JsonEncodingError);
    // The same rule has to reach numbers nested inside the route, not just those at the top level.
    const AudioWorkerEvent rate(
        {.kind = "ready",
         .session = kSession,
         .route = AudioCaptureRoute(1, "A", std::numeric_limits<double>::infinity(), 1),
         .epoch = kEpoch});
    EXPECT_THROW(rate.encode(), JsonEncodingError);
}

TEST(AudioWorkerEventCoding, StageRawValuesAreTheCaseNamesInOrder) {
    const std::vector<std::string> names = {
        "resolveDevice", "directPrepare", "directObserve",  "directValidate", "directStart",
        "engineBind",    "engineFormat",  "engineValidate", "engineStart",    "engineConfiguration"};
    for (std::size_t index = 0; index < names.size(); ++index) {
        // The cast works only while the enumerators count up from 0 in the order of the list
        // above. Inserting or moving a stage means changing the list in the same way.
        const auto stage = static_cast<AudioCaptureDiagnostic::Stage>(index);
        EXPECT_EQ(AudioCaptureDiagnostic::rawValue(stage), names[index]);
        EXPECT_EQ(AudioCaptureDiagnostic::stageFromRawValue(names[index]), stage);
    }
    // Lookup is case-sensitive and reports an unknown name as an empty optional instead of
    // throwing; decode turns such a name into an error.
    EXPECT_FALSE(AudioCaptureDiagnostic::stageFromRawValue("ResolveDevice").has_value());
    EXPECT_EQ(AudioCaptureDiagnostic(AudioCaptureDiagnostic::Stage::engineBind, 3),
              AudioCaptureDiagnostic(AudioCaptureDiagnostic::Stage::engineBind, 3));
    // A missing status differs from a present one, so equality may not look at the stage alone.
    EXPECT_NE(AudioCaptureDiagnostic(AudioCaptureDiagnostic::Stage::engineBind, 3),
              AudioCaptureDiagnostic(AudioCaptureDiagnostic::Stage::engineBind, std::nullopt));
}

TEST(AudioWorkerEventCoding, AnyBadFieldFailsTheWholeLine) {
    // Left open like the command head, but it lacks kind, so the rows append that together with
    // the field under test.
    const std::string head =
        R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","session":")" + kSessionText + "\"";
    // Optional fields may be absent but not malformed: a bad one is not dropped, it fails the
    // line. Numeric limits are tested one step past the edge, such as status 2147483648, sequence
    // 18446744073709551616 and deviceID 4294967296. Base64 must have its padding and no spaces,
    // and 1 does not pass for true. A route needs its channels, and a diagnostic needs a known
    // stage.
    const std::vector<std::string> bad = {
        head + "}", // no kind
        R"({"protocolVersion":2,"kind":"audio","session":")" + kSessionText + "\"}",
        R"({"epoch":")" + kEpochText + R"(","kind":"audio","session":")" + kSessionText + "\"}",
        R"({"protocolVersion":2,"epoch":")" + kEpochText + R"(","kind":"audio"})",
        head + R"(,"kind":"failed","diagnostic":{"stage":"engineTeardown"}})",
        head + R"(,"kind":"failed","diagnostic":{"status":-10851}})",
        head + R"(,"kind":"failed","diagnostic":{"stage":"directStart","status":2147483648}})",
        head + R"(,"kind":"failed","diagnostic":"directStart"})",
        head + R"(,"kind":"audio","samples":"AQD/fw="})",   // missing padding
        head + R"(,"kind":"audio","samples":"AQ D/fw=="})", // space inside
        head + R"(,"kind":"audio","samples":[1,0]})",
        head + R"(,"kind":"audio","sequence":-1})",
        head + R"(,"kind":"audio","sequence":18446744073709551616})",
        head + R"(,"kind":"audio","level":"0.5"})",
        head + R"(,"kind":"ready","reusedPreparation":1})",
        head + R"(,"kind":"ready","route":{"deviceID":73,"deviceUID":"A","sampleRate":48000}})",
        head +
            R"(,"kind":"ready","route":{"deviceID":4294967296,"deviceUID":"A","sampleRate":48000,"channels":1}})",
        head +
            R"(,"kind":"ready","route":{"deviceID":73,"deviceUID":"A","sampleRate":"48000","channels":1}})",
        head + R"(,"kind":"ready","route":{"deviceID":73,"deviceUID":"A","sampleRate":48000,"channels":-1}})",
        head + R"(,"kind":"failed","failureKind":false})",
        head + R"(,"kind":"failed","message":3})",
    };
    for (const std::string& line : bad) {
        EXPECT_THROW(AudioWorkerEvent::decode(line), JsonDecodingError) << line;
    }
}

TEST(AudioWorkerEventCoding, DecodingIgnoresUnknownKeysTreatsNullAsAbsentAndKeepsOtherVersions) {
    // Neighbouring raw strings are joined by the compiler, so this is one line of JSON holding an
    // unknown array, two nulls and version 7.
    const std::string line = R"({"protocolVersion":7,"epoch":")" + kEpochText + R"(","session":")" +
                             kSessionText +
                             R"(","kind":"audio","future":[1,2],"samples":"AAA=","sequence":1,"level":null,)"
                             R"("message":"hi","route":null})";
    const AudioWorkerEvent event = AudioWorkerEvent::decode(line);
    EXPECT_EQ(event.protocolVersion, 7);
    // "AAA=" carries three 6-bit groups, 18 bits, of which the first 16 form two zero bytes.
    EXPECT_EQ(event.samples, (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(event.sequence, 1u);
    // Null must give an empty optional, not a level of 0, which would be a real value.
    EXPECT_FALSE(event.level.has_value());
    EXPECT_FALSE(event.route.has_value());
    EXPECT_EQ(event.message, "hi");
}

} // namespace
} // namespace vell
