/*
 * Fixes the JSON form of a word replacement rule and the meaning of its equality. Encoding is
 * compared as exact text, decoding is tried with accepted and refused objects, and a round trip
 * ties the two together.
 */
#include "Base/Json.hpp"
#include "Store/VellWordReplacement.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell {
namespace {

VellWordReplacement decode(const std::string& text) {
    const nlohmann::json value = parseJsonObject(text);
    return VellWordReplacement::decode(JsonObjectReader(value));
}

TEST(VellWordReplacement, EncodesTheThreeKeysInOrder) {
    // The id is parsed from lower case but written in upper case. Comparing the whole text also
    // pins the key order, which a comparison of JSON values might not notice.
    const VellWordReplacement rule{*Uuid::parse("0f6c1c7e-3c43-4c36-9d6b-2b8e3f0c9a11"), "gonna, gunna",
                                   "going to"};
    EXPECT_EQ(
        writeJson(rule.encode().value()),
        R"({"id":"0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11","source":"gonna, gunna","replacement":"going to"})");
    EXPECT_EQ(decode(writeJson(rule.encode().value())), rule);
}

TEST(VellWordReplacement, DecodesAnyCaseOfIdAndIgnoresUnknownKeys) {
    // In the raw literal the two backslashes are one JSON escape, so the decoded replacement holds
    // a single backslash. The "$1" comes through as plain text.
    const auto rule = decode(
        R"({"replacement":"$1 \\ x","source":"a/b","id":"0f6c1c7e-3c43-4c36-9d6b-2b8e3f0c9a11","extra":1})");
    EXPECT_EQ(rule.id.string(), "0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11");
    EXPECT_EQ(rule.source, "a/b");
    EXPECT_EQ(rule.replacement, "$1 \\ x");
}

// The first three objects each lack one key, the next two give source as null and as a number, and
// the last two hold ids that do not parse, one of them a valid UUID wrapped in braces.
TEST(VellWordReplacement, RefusesMissingOrMistypedKeys) {
    for (const char* text : {
             R"({"source":"a","replacement":"b"})",
             R"({"id":"0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11","replacement":"b"})",
             R"({"id":"0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11","source":"a"})",
             R"({"id":"0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11","source":null,"replacement":"b"})",
             R"({"id":"0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11","source":1,"replacement":"b"})",
             R"({"id":"not-a-uuid","source":"a","replacement":"b"})",
             R"({"id":"{0F6C1C7E-3C43-4C36-9D6B-2B8E3F0C9A11}","source":"a","replacement":"b"})",
         })
        EXPECT_THROW(decode(text), JsonDecodingError) << text;
}

TEST(VellWordReplacement, EqualOnlyWhenAllFieldsAre) {
    const VellWordReplacement rule{Uuid::random(), "a", "b"};
    EXPECT_EQ(rule, (VellWordReplacement{rule.id, "a", "b"}));
    EXPECT_NE(rule, (VellWordReplacement{Uuid::random(), "a", "b"}));
    // The trailing space counts: sources are compared without trimming.
    EXPECT_NE(rule, (VellWordReplacement{rule.id, "a ", "b"}));
    EXPECT_NE(rule, (VellWordReplacement{rule.id, "a", "c"}));
}

} // namespace
} // namespace vell
