#include "Base/Uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace vell {

TEST(Uuid, ParsesEitherCaseAndPrintsUpperCase) {
    const auto lower = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const auto mixed = Uuid::parse("E621e1F8-C36C-495a-93FC-0c247A3E6E5F");
    ASSERT_TRUE(lower && mixed);
    EXPECT_EQ(*lower, *mixed);
    EXPECT_EQ(lower->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(lower->bytes()[0], 0xE6);
    EXPECT_EQ(lower->bytes()[15], 0x5F);
    EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(Uuid().isNil());
}

TEST(Uuid, RefusesAnyOtherText) {
    for (const char* bad : {
             "",
             "e621e1f8c36c495a93fc0c247a3e6e5f",
             "{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}",
             "e621e1f8-c36c-495a-93fc-0c247a3e6e5",
             "e621e1f8-c36c-495a-93fc-0c247a3e6e5ff",
             "e621e1f8c-36c-495a-93fc-0c247a3e6e5f",
             "e621e1f8-c36c-495a-93fc-0c247a3e6e5g",
             " e621e1f8-c36c-495a-93fc-0c247a3e6e5",
             "e621e1f8-c36c-495a-93fc-0c247a3e6e5\n",
             "urn:uuid:e621e1f8-c36c-495a-93fc-0c247a3e",
             "+621e1f8-c36c-495a-93fc-0c247a3e6e5f",
         }) {
        EXPECT_EQ(Uuid::parse(bad), std::nullopt) << bad;
    }
}

TEST(Uuid, RandomAreVersionFourDistinctHashableAndOrdered) {
    std::unordered_set<Uuid> seen;
    std::set<Uuid> ordered;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::random();
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] >> 6, 2);
        EXPECT_EQ(Uuid::parse(id.string()), id);
        seen.insert(id);
        ordered.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(ordered.size(), 1000u);
    EXPECT_LT(*Uuid::parse("00000000-0000-0000-0000-000000000001"),
              *Uuid::parse("00000000-0000-0000-0000-000000000002"));
}

} // namespace vell
