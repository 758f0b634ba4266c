#include "Base/Json.hpp"
#include "Base/Utf8.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <unistd.h>

namespace vell {

namespace {

nlohmann::ordered_json sample() {
    JsonObjectWriter inner;
    inner.put("z", 1).put("a", nlohmann::ordered_json::object()).put("m", nlohmann::ordered_json::array());
    JsonObjectWriter w;
    w.put("type", "ready")
        .put("path", std::string("a/b"))
        .put("n", -3)
        .put("big", std::numeric_limits<std::uint64_t>::max())
        .put("d", 0.1)
        .put("whole", 3.0)
        .put("flag", true)
        .putNull("none")
        .put("list", nlohmann::ordered_json::array({1, "x", false}))
        .put("inner", inner);
    return std::move(w).value();
}

} // namespace

TEST(JsonWriter, CompactUnsortedIsTheDefaultWireForm) {
    EXPECT_EQ(
        writeJson(sample()),
        R"({"type":"ready","path":"a\/b","n":-3,"big":18446744073709551615,"d":0.1,"whole":3,"flag":true,)"
        R"("none":null,"list":[1,"x",false],"inner":{"z":1,"a":{},"m":[]}})");
}

TEST(JsonWriter, SortedCompactAndSlashesUnescaped) {
    EXPECT_EQ(
        writeJson(sample(), {.sortKeys = true, .escapeSlashes = false}),
        R"({"big":18446744073709551615,"d":0.1,"flag":true,"inner":{"a":{},"m":[],"z":1},"list":[1,"x",false],)"
        R"("n":-3,"none":null,"path":"a/b","type":"ready","whole":3})");
}

TEST(JsonWriter, PrettySortedUsesTwoSpacesAndSpacedColons) {
    const std::string expected = "{\n"
                                 "  \"big\" : 18446744073709551615,\n"
                                 "  \"d\" : 0.1,\n"
                                 "  \"flag\" : true,\n"
                                 "  \"inner\" : {\n"
                                 "    \"a\" : {},\n"
                                 "    \"m\" : [],\n"
                                 "    \"z\" : 1\n"
                                 "  },\n"
                                 "  \"list\" : [\n"
                                 "    1,\n"
                                 "    \"x\",\n"
                                 "    false\n"
                                 "  ],\n"
                                 "  \"n\" : -3,\n"
                                 "  \"none\" : null,\n"
                                 "  \"path\" : \"a\\/b\",\n"
                                 "  \"type\" : \"ready\",\n"
                                 "  \"whole\" : 3\n"
                                 "}";
    EXPECT_EQ(writeJson(sample(), {.sortKeys = true, .prettyPrinted = true}), expected);
    EXPECT_EQ(writeJson(nlohmann::ordered_json::array(), {.prettyPrinted = true}), "[]");
    EXPECT_EQ(writeJson(nlohmann::ordered_json("top"), {.prettyPrinted = true}), "\"top\"");
}

TEST(JsonWriter, SortsKeysByUtf8BytesNotUtf16Units) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    for (const char* key : {"b", "\U0001D11E", "\uFFFD", "\u00E9", "~", "B", "a", "aa", ""}) {
        v[key] = 0;
    }
    // U+1D11E sorts after U+FFFD by bytes (F0 > EF) though its UTF-16 surrogates would sort first.
    EXPECT_EQ(writeJson(v, {.sortKeys = true}),
              "{\"\":0,\"B\":0,\"a\":0,\"aa\":0,\"b\":0,\"~\":0,\"\u00E9\":0,\"\uFFFD\":0,\"\U0001D11E\":0}");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequiresPlusSlash) {
    const nlohmann::ordered_json v =
        std::string("q\"b\\s/n\nt\tr\rb\bf\f\x01\x1f\x7f \u00e9 \u2028 \U0001F600");
    EXPECT_EQ(writeJson(v),
              "\"q\\\"b\\\\s\\/n\\nt\\tr\\rb\\bf\\f\\u0001\\u001f\x7f \u00e9 \u2028 \U0001F600\"");
    EXPECT_EQ(writeJson(nlohmann::ordered_json(std::string("a\0b", 3))), "\"a\\u0000b\"");
}

TEST(JsonWriter, UtilitiesForOptionalsUuidsDataAndDates) {
    const auto id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const std::vector<std::uint8_t> bytes{'f', 'o', 'o'};
    JsonObjectWriter w;
    w.put("id", id)
        .putOptional("missing", std::optional<std::string>())
        .putOptional("present", std::optional<std::string>("x"))
        .putOptional("count", std::optional<std::int64_t>(-7))
        .putOptional("device", std::optional<Uuid>())
        .putOptional("ratio", std::optional<double>())
        .putOptional("limit", std::optional<int>())
        .putOptional("armed", std::optional<bool>(false))
        .putData("data", bytes)
        .putOptionalData("noData", std::optional<std::vector<std::uint8_t>>())
        .putDate("createdAt", 7.5e8)
        .putOptionalDate("editedAt", std::nullopt)
        .put("terms", nlohmann::ordered_json(std::vector<std::string>{"a", "b"}))
        .put("present", "replaced");
    EXPECT_EQ(
        writeJson(w.value()),
        R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","present":"replaced","count":-7,"armed":false,"data":"Zm9v",)"
        R"("createdAt":750000000,"terms":["a","b"]})");
}

TEST(JsonWriter, RefusesNonFiniteNumbersNamingTheirPath) {
    for (const double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        nlohmann::ordered_json v = {{"items", {{{"x", 1.0}}, {{"x", bad}}}}};
        try {
            (void)writeJson(v);
            ADD_FAILURE() << "written: " << bad;
        } catch (const JsonEncodingError& e) {
            EXPECT_EQ(e.path(), "items[1].x");
        }
        EXPECT_THROW((void)writeJson(nlohmann::json(bad)), JsonEncodingError);
    }
    JsonObjectWriter w;
    w.putDate("createdAt", std::nan(""));
    EXPECT_THROW((void)writeJson(w.value()), JsonEncodingError);
}

TEST(JsonWriter, NumbersAreShortestTextsThatReadBackExactly) {
    const std::pair<double, const char*> rows[] = {
        {0.1, "0.1"},
        {3.0, "3"},
        {-0.0, "-0"},
        {-2.5, "-2.5"},
        {7.5e8, "750000000"},
        {7.4e8 + 0.001, "740000000.001"},
        {1e-7, "0.0000001"},
        {1.5e-8, "1.5e-08"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(writeJson(nlohmann::ordered_json(value)), text);
    }
}

TEST(JsonWriter, RandomDoublesRoundTripExactly) {
    std::mt19937_64 random(20240601);
    std::uniform_real_distribution<double> dates(-1e9, 2e9);
    for (int i = 0; i < 20000; ++i) {
        double d = std::bit_cast<double>(random());
        if (!std::isfinite(d)) {
            continue;
        }
        if (i % 2 == 0) {
            d = dates(random);
        }
        JsonObjectWriter w;
        w.putDate("createdAt", d);
        const std::string text = writeJson(w.value());
        const auto parsed = parseJson(text);
        const double back = JsonObjectReader(parsed).requiredDate("createdAt");
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d == 0.0 ? back : d))
            << text;
    }
}

TEST(JsonWriter, RepairsIllFormedUtf8InsteadOfThrowing) {
    const std::string r = "\uFFFD";
    const std::pair<std::string, std::string> rows[] = {
        {"plain \u00e9\U0001F600", "plain \u00e9\U0001F600"},
        {"a\xff"
         "b",
         "a" + r + "b"},
        {"\xe2\x82", r}, // truncated sequence: one replacement
        {"\xe2\x82x", r + "x"},
        {"\xc0\xaf", r + r},                 // overlong form
        {"\xed\xa0\x80", r + r + r},         // encoded surrogate
        {"\xf4\x90\x80\x80", r + r + r + r}, // past U+10FFFF
        {"\xf0\x9f\x98", r},                 // truncated four-byte sequence
        {"\x80\x80", r + r},                 // stray continuation bytes
    };
    for (const auto& [input, repaired] : rows) {
        SCOPED_TRACE(testing::PrintToString(input));
        EXPECT_EQ(repairUtf8(input), repaired);
        EXPECT_EQ(isValidUtf8(input), input == repaired);
        nlohmann::ordered_json v = {{input, input}};
        const std::string text = writeJson(v);
        EXPECT_EQ(text, "{\"" + repaired + "\":\"" + repaired + "\"}");
        EXPECT_NO_THROW((void)parseJson(text));
    }
}

// Python's json module reads our output, compact and pretty, to the same values.
TEST(JsonWriter, PythonJsonModuleReadsOurOutput) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["text"] = "quote\" back\\ slash/ nl\n tab\t ctl\x01 \u00e9 \u2028 \U0001F600";
    v["broken"] = "a\xff"
                  "b";
    v["numbers"] = {
        0,     -1,        9007199254740993LL, std::numeric_limits<std::uint64_t>::max(), 0.1, 1e-7,
        1e300, -2.5e-300, 7.4e8 + 0.001};
    v["nested"] = {{"b", {{"c", nlohmann::ordered_json::array()}}}, {"a", nullptr}, {"/", true}};
    std::string pattern = (std::filesystem::temp_directory_path() / "vell-json-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    for (const JsonWriteOptions& options :
         {JsonWriteOptions{}, JsonWriteOptions{.sortKeys = true, .prettyPrinted = true}}) {
        const auto file = dir / "sample.json";
        std::ofstream(file, std::ios::binary) << writeJson(v, options);
        // Python re-writes what it read in its own canonical form, which we read back and compare.
        const std::string command = "python3 -c 'import json,sys; "
                                    "v=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
                                    "sys.stdout.write(json.dumps(v, sort_keys=True, allow_nan=False))' " +
                                    file.string();
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, n);
        }
        ASSERT_EQ(::pclose(pipe), 0) << output;
        const auto fromPython = parseJson(output);
        nlohmann::json expected = nlohmann::json::parse(writeJson(v));
        EXPECT_EQ(fromPython, expected);
        EXPECT_EQ(fromPython["text"], v["text"].get<std::string>());
        EXPECT_EQ(fromPython["broken"], "a\uFFFDb");
        EXPECT_EQ(fromPython["numbers"][2].get<std::int64_t>(), 9007199254740993LL);
        EXPECT_EQ(fromPython["numbers"][8].get<double>(), 7.4e8 + 0.001);
    }
    std::filesystem::remove_all(dir);
}

} // namespace vell
