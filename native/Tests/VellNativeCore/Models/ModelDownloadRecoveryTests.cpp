#include "Models/ModelDownloadRecovery.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using Action = ModelDownloadRecovery::ResumeAction;

TEST(ModelDownloadRecovery, DecidesFromStatusAndContentRange) {
    struct Case {
        std::int64_t existing;
        int status;
        std::optional<std::string_view> range;
        Action expected;
    };
    const Case cases[] = {
        {0, 206, "bytes 0-999/1000", Action::replace},
        {-5, 206, "bytes -5-", Action::replace},
        {500, 200, "bytes 500-999/1000", Action::replace},
        {500, 416, std::nullopt, Action::replace},
        {500, 206, "bytes 500-999/1000", Action::append},
        {500, 206, "Bytes 500-999/1000", Action::append},
        {500, 206, "BYTES 500-", Action::append},
        {1000, 206, "bytes 1000-1999/2000", Action::append},
        {500, 206, "bytes 0-999/1000", Action::restart},
        {500, 206, std::nullopt, Action::restart},
        {500, 206, "", Action::restart},
        {50, 206, "bytes 500-999/1000", Action::restart},
        {500, 206, "bytes  500-999/1000", Action::restart},
        {500, 206, "bytes=500-999/1000", Action::restart},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.existing << " " << c.status << " " << c.range.value_or("<none>"));
        EXPECT_EQ(ModelDownloadRecovery::resumeAction(c.existing, c.status, c.range), c.expected);
    }
}

TEST(ModelDownloadRecovery, CompleteNeedsTheDigestAndThePinnedSizeWhenThereIsOne) {
    EXPECT_TRUE(ModelDownloadRecovery::isComplete(-1, 0, true));
    EXPECT_TRUE(ModelDownloadRecovery::isComplete(-1, 12345, true));
    EXPECT_TRUE(ModelDownloadRecovery::isComplete(1000, 1000, true));
    EXPECT_FALSE(ModelDownloadRecovery::isComplete(1000, 999, true));
    EXPECT_FALSE(ModelDownloadRecovery::isComplete(1000, 1000, false));
    EXPECT_FALSE(ModelDownloadRecovery::isComplete(-1, 1000, false));
}

} // namespace
} // namespace vell
