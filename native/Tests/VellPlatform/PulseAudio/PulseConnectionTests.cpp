#include "Support/PulseTestServer.hpp"
#include "VellPlatform/PulseAudio/PulseConnection.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace vell {
namespace {

using test::PrivatePulseServer;

// Points this process's client library at one server for the test's life.
class ServerAddress {
  public:
    explicit ServerAddress(const std::string& address) {
        const char* old = std::getenv("PULSE_SERVER");
        if (old) old_ = old;
        ::setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~ServerAddress() {
        if (old_)
            ::setenv("PULSE_SERVER", old_->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
    }

  private:
    std::optional<std::string> old_;
};

const std::vector<std::string> kTwoSources = {
    "load-module module-null-source source_name=first description=First",
    "load-module module-null-source source_name=second description=Second",
    "set-default-source second",
};

TEST(PulseConnectionTest, ReadsSourcesDefaultAndLooksUpByIndex) {
    PrivatePulseServer server(kTwoSources);
    ServerAddress address(server.address());
    PulseConnection connection;
    const PulseDeviceState state = connection.readDevices();
    ASSERT_EQ(state.sources.size(), 2u);
    EXPECT_EQ(state.defaultSourceName, "second");
    EXPECT_EQ(state.sources[0].name, "first");
    EXPECT_EQ(state.sources[0].description, "First");
    EXPECT_GT(state.sources[0].sampleRate, 0u);
    EXPECT_EQ(state.sources[0].channelMap.size(), state.sources[0].channels);

    EXPECT_EQ(connection.source(state.sources[1].index), state.sources[1]);
    EXPECT_EQ(connection.source(state.sources[1].index + 100), std::nullopt);
    EXPECT_EQ(connection.card(12345), std::nullopt);
}

TEST(PulseConnectionTest, ServerRestartIsSurvivedAndAnAbsentServerThrows) {
    PrivatePulseServer server(kTwoSources);
    ServerAddress address(server.address());
    PulseConnection connection;
    EXPECT_EQ(connection.readDevices().sources.size(), 2u);
    server.stop();
    EXPECT_THROW(connection.readDevices(), PulseUnavailable);
    EXPECT_THROW(connection.source(0), PulseUnavailable);
    server.start();
    EXPECT_EQ(connection.readDevices().sources.size(), 2u);
}

// A caller rests on its last answer only while subscription() stays the same non-zero number:
// without a subscriber, before the first connection, while the server is gone and after it came
// back, the number says so.
TEST(PulseConnectionTest, SubscriptionNumberIsNewWithEveryConnectionAndZeroWithoutOne) {
    PrivatePulseServer server(kTwoSources);
    ServerAddress address(server.address());
    PulseConnection plain;
    plain.readDevices();
    EXPECT_EQ(plain.subscription(), 0u);

    PulseConnection connection;
    connection.setSubscriber([](PulseConnection::Event) {});
    EXPECT_EQ(connection.subscription(), 0u);
    // The subscription is sent before the query, so its confirmation has come with the answer.
    const std::uint32_t first = connection.readDevices().sources.at(0).index;
    const std::uint64_t subscribed = connection.subscription();
    EXPECT_NE(subscribed, 0u);
    connection.source(first);
    EXPECT_EQ(connection.subscription(), subscribed);

    server.stop();
    EXPECT_THROW(connection.readDevices(), PulseUnavailable);
    EXPECT_EQ(connection.subscription(), 0u);
    server.start();
    connection.readDevices();
    EXPECT_NE(connection.subscription(), 0u);
    EXPECT_NE(connection.subscription(), subscribed);
}

TEST(PulseConnectionTest, AServerThatNeverAnswersTimesOutInsteadOfHanging) {
    test::TemporaryFolder folder;
    const std::string path = (folder.path() / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    std::snprintf(socketAddress.sun_path, sizeof socketAddress.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress), 0);
    ASSERT_EQ(::listen(listener, 8), 0); // accepted by the kernel, never answered

    ServerAddress address("unix:" + path);
    PulseConnection connection(0.5);
    const double start = uptimeNow();
    EXPECT_THROW(connection.readDevices(), PulseUnavailable);
    EXPECT_THROW(connection.readDevices(), PulseUnavailable);
    EXPECT_LT(uptimeNow() - start, 10.0);
    ::close(listener);
}

} // namespace
} // namespace vell
