/*
 * Checks Base64::encode and Base64::decode against fixed pairs and against each other, and that
 * decode gives nullopt for text that encode would not produce.
 */
#include "Base/Base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vell {

TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64::encode(plain), encoded);
        const auto decoded = Base64::decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // The bits of fb ff bf split into the sextets 62, 63, 62, 63, which covers the two characters
    // that the URL-safe alphabet replaces.
    EXPECT_EQ(Base64::encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(Base64, RandomBytesRoundTrip) {
    // The fixed seed gives the same bytes on every run. Lengths 0 to 199 cover each padding case
    // many times.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 200; ++length) {
        std::vector<std::uint8_t> bytes(length);
        for (auto& b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        EXPECT_EQ(Base64::decode(Base64::encode(bytes)), bytes);
    }
}

TEST(Base64, StrictDecodingRefusesAnythingButCanonicalText) {
    // "Zh==" would give the same byte as "Zg==" if the four spare bits were ignored. The text with
    // a NUL needs its explicit length, or it would end at "Zm".
    for (const std::string& bad : std::vector<std::string>{
             "Zg",         // missing padding
             "Zg=",        // short padding
             "Zg===",      // too much padding
             "Z===",       // a lone sextet cannot make a byte
             "====",       //
             "Zg==Zg==",   // padding in the middle
             "Zm=v",       // padding before data
             "Zh==",       // non-zero bits after the last byte
             "Zm9=",       //
             "Zm9v YmFy",  // whitespace
             "Zm9v\nYmFy", //
             " Zm9v",      //
             "Zm9v\r\n",   //
             "Zm-_",       // URL-safe alphabet
             "Zm9v!A==",   //
             std::string("Zm\0v", 4),
             "Zm9vYmFy\xc3\xa9",
         }) {
        EXPECT_EQ(Base64::decode(bad), std::nullopt) << testing::PrintToString(bad);
    }
}

} // namespace vell
