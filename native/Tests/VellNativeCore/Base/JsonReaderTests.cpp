/*
 * Checks how JSON text is parsed and how JsonObjectReader turns members into typed values. Most
 * tests parse a text, wrap the value in a reader and compare either the result or the exact
 * message of the JsonDecodingError, which names the key path to the bad value. Tables of rows
 * cover number ranges, malformed text and nesting depth. The last test turns whole parses into
 * strings, so that a text, its long form and a second entry point can be compared in one step.
 */
#include "Base/Json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vell {

namespace {

// Only JsonDecodingError is turned into text. Any other exception escapes and fails the test, so
// the checks also pin down the error type.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const JsonDecodingError& e) {
        return e.what();
    }
    return "no error";
}

enum class Appearance { system, light, dark };
constexpr JsonEnumCase<Appearance> kAppearances[] = {
    {"system", Appearance::system}, {"light", Appearance::light}, {"dark", Appearance::dark}};

// Wraps the table lookup in a function, so the tests can pass either form to requiredEnum and
// optionalEnum and expect the same answers.
std::optional<Appearance> appearanceFromRaw(std::string_view raw) {
    return jsonEnumFromRaw(kAppearances, raw);
}

// The kind of every value in document order, unsigned and signed integers told apart.
std::string kindsOf(const nlohmann::json& value) {
    // One digit per value, taken from the library's type number. For [1,-2] this gives 265: array
    // 2, unsigned 6, signed 5. An empty array or object adds just its own digit.
    std::string out(1, static_cast<char>('0' + static_cast<int>(value.type())));
    if (value.is_structured())
        for (const auto& child : value)
            out += kindsOf(child);
    return out;
}

// What a parse gives: the value written out with its kinds, or the error message.
std::string outcomeOf(const std::function<nlohmann::json()>& parse) {
    try {
        const nlohmann::json value = parse();
        // dump alone is not enough: a signed and an unsigned 5 print alike, and only the digits
        // after the space tell them apart.
        return value.dump() + " " + kindsOf(value);
    } catch (const JsonDecodingError& e) {
        return std::string("error: ") + e.what();
    }
}

} // namespace

// Each row reads key "v" of {"v": <json>} one way and shows the result or the error message.
TEST(JsonObjectReader, StrictTypedReadingTable) {
    using Read = std::function<std::string(const JsonObjectReader&)>;
    // Each reader turns its result into text, so that values of different types and error messages
    // fit one expected column. The lambdas take auto, which makes the "template" keyword necessary
    // in calls such as requiredInt<int>.
    const Read boolean = [](const auto& o) { return std::string(o.requiredBool("v") ? "true" : "false"); };
    const Read int32 = [](const auto& o) { return std::to_string(o.template requiredInt<int>("v")); };
    const Read uint32 = [](const auto& o) {
        return std::to_string(o.template requiredInt<std::uint32_t>("v"));
    };
    const Read uint8 = [](const auto& o) {
        return std::to_string(o.template requiredInt<std::uint8_t>("v"));
    };
    const Read int64 = [](const auto& o) {
        return std::to_string(o.template requiredInt<std::int64_t>("v"));
    };
    const Read uint64 = [](const auto& o) {
        return std::to_string(o.template requiredInt<std::uint64_t>("v"));
    };
    // Written as JSON rather than with std::to_string, which would print six decimals.
    // 18446744073709551615 comes out one higher because the nearest double is 2^64.
    const Read number = [](const auto& o) { return writeJson(nlohmann::json(o.requiredDouble("v"))); };
    const Read string = [](const auto& o) { return o.requiredString("v"); };
    struct Row {
        const char* json;
        const Read* read;
        const char* expected;
    };
    // Booleans and numbers never stand in for each other. A number with a fraction or exponent is
    // a valid integer if its value is whole, so 2.0 and 1e3 pass while 1.5 fails. The range rows
    // sit on both sides of each type's limits. At -2^63 the spelling matters: the plain integer is
    // exact and passes, the exponent form is refused.
    const Row rows[] = {
        {"true", &boolean, "true"},
        {"1", &boolean, "v: expected a boolean"},
        {"0", &boolean, "v: expected a boolean"},
        {"\"true\"", &boolean, "v: expected a boolean"},
        {"null", &boolean, "v: required value is null"},
        {"true", &int32, "v: expected an integer"},
        {"false", &int64, "v: expected an integer"},
        {"\"1\"", &int32, "v: expected an integer"},
        {"1.5", &int32, "v: expected an integer"},
        {"-0.5", &int64, "v: expected an integer"},
        {"2.0", &int32, "2"},
        {"1e3", &int32, "1000"},
        {"2147483647", &int32, "2147483647"},
        {"2147483648", &int32, "v: integer out of range"},
        {"-2147483648", &int32, "-2147483648"},
        {"-2147483649", &int32, "v: integer out of range"},
        {"-1", &uint32, "v: integer out of range"},
        {"4294967295", &uint32, "4294967295"},
        {"4294967296", &uint32, "v: integer out of range"},
        {"256", &uint8, "v: integer out of range"},
        {"9223372036854775807", &int64, "9223372036854775807"},
        {"9223372036854775808", &int64, "v: integer out of range"},
        {"-9223372036854775808", &int64, "-9223372036854775808"},
        {"-9223372036854775809", &int64, "v: integer out of range"},
        {"9.2233720368547758e18", &int64, "v: integer out of range"},  // exactly 2^63
        {"-9.2233720368547758e18", &int64, "v: integer out of range"}, // may be a rounded -2^63 - 1
        {"1e20", &int64, "v: integer out of range"},
        {"18446744073709551615", &uint64, "18446744073709551615"},
        {"18446744073709551616", &uint64, "v: integer out of range"},
        {"-0", &uint64, "0"},
        {"1", &number, "1"},
        {"-12.25", &number, "-12.25"},
        {"18446744073709551615", &number, "18446744073709551616"},
        {"true", &number, "v: expected a number"},
        {"\"1\"", &number, "v: expected a number"},
        {"\"\"", &string, ""},
        {"\"caf\\u00e9 \\ud83d\\ude00\"", &string, "caf\u00e9 \U0001F600"},
        {"1", &string, "v: expected a string"},
        {"[]", &string, "v: expected a string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        // Parsing stays outside the try block, so a row whose text is not valid JSON fails the
        // test instead of passing as an expected message.
        const nlohmann::json value = parseJson(std::string("{\"v\":") + row.json + "}");
        std::string result;
        try {
            result = (*row.read)(JsonObjectReader(value));
        } catch (const JsonDecodingError& e) {
            result = e.what();
        }
        EXPECT_EQ(result, row.expected);
    }
}

TEST(JsonObjectReader, MissingOrNullOptionalIsAbsentButWrongTypeFails) {
    const auto value = parseJson(R"({"a":null,"b":"x","c":5,"extra":{"deep":[1]}})");
    const JsonObjectReader o(value, "settings");
    EXPECT_EQ(o.optionalString("a"), std::nullopt);
    EXPECT_EQ(o.optionalString("missing"), std::nullopt);
    EXPECT_EQ(o.optionalString("b"), "x");
    EXPECT_EQ(o.optionalInt<std::int64_t>("c"), 5);
    EXPECT_TRUE(o.containsKey("a"));
    // find treats a null member like a missing one, while containsKey still sees the key.
    EXPECT_EQ(o.find("a"), nullptr);
    EXPECT_FALSE(o.containsKey("missing"));
    // Optional covers only a missing or null member. A value of the wrong type is still an error,
    // so bad input is not mistaken for a default.
    EXPECT_EQ(errorOf([&] { (void)o.optionalBool("c"); }), "settings.c: expected a boolean");
    EXPECT_EQ(errorOf([&] { (void)o.requiredString("missing"); }),
              "settings.missing: required key is missing");
    EXPECT_EQ(errorOf([&] { (void)o.requiredString("a"); }), "settings.a: required value is null");
}

TEST(JsonObjectReader, NestedFailuresNameTheWholeKeyPath) {
    const auto value = parseJson(R"({"devices":[{"name":"a"},{"name":"b"},{"name":3}],"route":{"id":"x"}})");
    // The bad name sits in the third device, and indexes count from zero, hence devices[2]. A name
    // given to the reader is put in front of the whole path.
    const auto readDevices = [](const JsonObjectReader& o) {
        return o.requiredArray("devices").mapObjects(
            [](const JsonObjectReader& d) { return d.requiredString("name"); });
    };
    EXPECT_EQ(errorOf([&] { readDevices(JsonObjectReader(value)); }), "devices[2].name: expected a string");
    EXPECT_EQ(errorOf([&] { readDevices(JsonObjectReader(value, "catalog")); }),
              "catalog.devices[2].name: expected a string");
    EXPECT_EQ(errorOf([&] { (void)JsonObjectReader(value).requiredObject("route").requiredInt<int>("id"); }),
              "route.id: expected an integer");
    EXPECT_EQ(errorOf([&] { (void)JsonObjectReader(value).requiredArray("route"); }),
              "route: expected an array");
    EXPECT_EQ(errorOf([&] { (void)JsonObjectReader(value).requiredObject("devices"); }),
              "devices: expected an object");

    const auto list = parseJson(R"({"terms":["a","b",null]})");
    // A null element counts as a wrong type here, unlike a null member, which has its own message.
    EXPECT_EQ(errorOf([&] { (void)JsonObjectReader(list).requiredArray("terms").strings(); }),
              "terms[2]: expected a string");
    const auto good = parseJson(R"({"terms":["a","b"],"unknown":true})");
    EXPECT_EQ(JsonObjectReader(good).requiredArray("terms").strings(), (std::vector<std::string>{"a", "b"}));
}

TEST(JsonObjectReader, EnumerationsMatchRawTextExactlyThroughTableOrParseFunction) {
    const auto value = parseJson(R"({"a":"dark","b":"System","c":"","d":1})");
    const JsonObjectReader o(value);
    EXPECT_EQ(o.requiredEnum("a", kAppearances), Appearance::dark);
    EXPECT_EQ(o.requiredEnum("a", appearanceFromRaw), Appearance::dark);
    EXPECT_EQ(o.optionalEnum("missing", kAppearances), std::nullopt);
    EXPECT_EQ(o.optionalEnum("a", appearanceFromRaw), Appearance::dark);
    // Matching is case-sensitive, so "System" does not match "system". An empty string is an
    // unknown value, not an absent one, even for an optional read.
    EXPECT_EQ(errorOf([&] { (void)o.requiredEnum("b", kAppearances); }), "b: unknown value");
    EXPECT_EQ(errorOf([&] { (void)o.optionalEnum("c", appearanceFromRaw); }), "c: unknown value");
    // The type is checked before the table is searched, so a number is not reported as an unknown
    // value.
    EXPECT_EQ(errorOf([&] { (void)o.requiredEnum("d", kAppearances); }), "d: expected a string");
    EXPECT_EQ(jsonEnumRaw(kAppearances, Appearance::light), "light");
}

TEST(JsonObjectReader, UuidDataAndDateValues) {
    const auto value = parseJson(R"({
        "lower":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "upper":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        "braced":"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", "data":"AP8=", "badData":"AP8",
        "spacedData":"AP8= ", "zero":0, "date":7.25e8, "iso":"2001-01-01T00:00:00Z"})");
    const JsonObjectReader o(value);
    EXPECT_EQ(o.requiredUuid("lower"), o.requiredUuid("upper"));
    // string() gives upper case whatever the case of the input, so both spellings compare equal
    // and print alike.
    EXPECT_EQ(o.requiredUuid("lower").string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(errorOf([&] { (void)o.requiredUuid("braced"); }), "braced: expected a UUID string");
    EXPECT_EQ(errorOf([&] { (void)o.requiredUuid("zero"); }), "zero: expected a UUID string");
    // The sextets 0, 15 and 60 join to 00000000 11111111 and two spare zero bits, which gives the
    // bytes 00 and FF. The same text without its padding is refused below.
    EXPECT_EQ(o.requiredData("data"), (std::vector<std::uint8_t>{0x00, 0xFF}));
    EXPECT_EQ(errorOf([&] { (void)o.requiredData("badData"); }), "badData: expected Base64 data");
    EXPECT_EQ(errorOf([&] { (void)o.optionalData("spacedData"); }), "spacedData: expected Base64 data");
    // Dates are read as plain numbers, so 0 is a real date and not a missing one, and ISO text
    // fails as a wrong type.
    EXPECT_EQ(o.requiredDate("zero"), 0.0);
    EXPECT_EQ(o.optionalDate("date"), 7.25e8);
    EXPECT_EQ(errorOf([&] { (void)o.requiredDate("iso"); }), "iso: expected a number");
}

TEST(ParseJson, RefusesWhatIsNotExactlyOneJsonValue) {
    struct Row {
        std::string text;
        bool parses;
    };
    // Nesting is allowed to a depth of 512 and refused at 513. Overflow and underflow differ:
    // 1e999 is an error, while 1e-400 is accepted.
    const Row rows[] = {
        {"{}", true},
        {" {\"a\":1}\n", true},
        {"{} x", false},
        {"{}{}", false},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"", false},
        {"   ", false},
        {"{\"a\":1} // note", false},
        {"/* c */ {}", false},
        {"{'a':1}", false},
        {"{\"a\":NaN}", false},
        {"{\"a\":01}", false},
        {"{\"a\":\"\xff\"}", false},    // ill-formed UTF-8
        {"{\"a\":\"\\ud800\"}", false}, // lone surrogate escape
        {"{\"a\":\"x\ny\"}", false},    // raw control character in a string
        {"{\"a\":\"[[[[{{{{\"}", true}, // brackets inside strings are not nesting
        {std::string(512, '[') + std::string(512, ']'), true},
        {std::string(513, '[') + std::string(513, ']'), false},
        {"{\"a\":1e999}", false}, // past the largest double: refused as a decoding error
        {"[-1e400]", false},
        {"[1e-400]", true}, // underflow reads as zero
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 40));
        // Only JsonDecodingError counts as a refusal. An exception of the JSON library's own that
        // slipped through would end the test as a failure.
        bool parsed = true;
        try {
            (void)parseJson(row.text);
        } catch (const JsonDecodingError&) {
            parsed = false;
        }
        EXPECT_EQ(parsed, row.parses);
    }
    EXPECT_EQ(errorOf([] { (void)parseJsonObject("[1]", "settings.json"); }),
              "settings.json: expected an object");
    // The position counts from one: the stray x is the third byte.
    EXPECT_EQ(errorOf([] { (void)parseJsonObject("{}x"); }), "not valid JSON (at byte 3)");
    // The constructor itself refuses a value that is not an object, before any member is read.
    EXPECT_EQ(errorOf([] {
                  const auto v = parseJson("\"text\"");
                  JsonObjectReader o(v, "command");
              }),
              "command: expected an object");
}

// Large documents take another parser: with enough white space after it, every text must give what
// it gives when small (the value, each number's kind, the last of repeated keys, the error and its
// byte), whether or not the bytes past it may be read.
TEST(ParseJson, LargeDocumentsReadExactlyAsSmallOnes) {
    // The integers lie at the limits of the 64-bit types and one past them, where the number's
    // kind changes. The deep nestings go well beyond the limit of 512, and the last text is both
    // too deep and malformed, so the error reported first must agree as well.
    const std::vector<std::string> texts = {
        R"({"a":[1,-2,3.5,1e2,1E-2,true,false,null,"x\u00e9\ud83d\ude00\"\\\/"],"b":{}})",
        R"({"a":1,"a":{"b":2},"c":3,"c":"last"})",
        "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
        "[0,-0.0,1e-400,-1e-400,123456789012345678901234567890]",
        "\xEF\xBB\xBF{\"bom\":1}",
        "{} x",
        "{}{}",
        "[1,]",
        "{\"a\":01}",
        "{\"a\":\"\xff\"}",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"\\udc00\\ud800\"}",
        "{\"a\":\"x\ny\"}",
        "{\"a\":1e999}",
        "{\"a\":NaN}",
        "{\"a\":1} // note",
        std::string(512, '[') + std::string(512, ']'),
        std::string(513, '[') + std::string(513, ']'),
        std::string(600, '[') + std::string(600, ']'),
        std::string(1100, '[') + std::string(1100, ']'),
        std::string(513, '[') + "x",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        // The short text's outcome is the reference. It may be an error message, so refusals are
        // compared as strictly as values.
        const std::string expected = outcomeOf([&] { return parseJson(text); });
        // Trailing spaces are legal after a JSON value, so 64 KiB of them change only the size,
        // not the meaning or the byte position of an error.
        const std::string large = text + std::string(64 * 1024, ' ');
        EXPECT_EQ(outcomeOf([&] { return parseJson(large); }), expected);
        std::string padded = large;
        // reserve leaves the content alone but makes the string own at least kJsonParsePadding
        // bytes past its end.
        padded.reserve(large.size() + kJsonParsePadding);
        EXPECT_EQ(outcomeOf([&] { return parseJsonDocument(padded, ""); }), expected);
        EXPECT_EQ(outcomeOf([&] { return parseJsonDocument(text, ""); }), expected);
    }
    // "-0" is the one text whose kind may differ (a signed or an unsigned zero): the same zero.
    EXPECT_EQ(parseJson("[-0]" + std::string(64 * 1024, ' ')), parseJson("[-0]"));
}

} // namespace vell
