#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "NativeAudioEnvironmentObserver.hpp"
#include "Protocols/WorkerLineReader.hpp"
#include "Protocols/WorkerPipeIO.hpp"
#include "VellNative/MicrophoneRecorderScripted/RecorderTestSupport.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace vell {
namespace {

using namespace vell::test;

// A message bus of the test's own: a dbus-daemon in a temporary folder.
class PrivateBus {
  public:
    PrivateBus()
        : daemon_({"/usr/bin/dbus-daemon",
                   {"--session", "--nofork", "--nopidfile", "--address=unix:dir=" + folder_.path().string(),
                    "--print-address=1"},
                   std::nullopt,
                   false,
                   true,
                   {}}) {
        WorkerPipeIO::configure(daemon_.standardOutput());
        WorkerLineReader reader(daemon_.standardOutput());
        address_ = reader.readLine(uptimeNow() + 20, 4096);
    }
    const std::string& address() const { return address_; }

  private:
    RecorderFolder folder_;
    ChildProcess daemon_;
    std::string address_;
};

GDBusConnection* connect(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    return connection;
}

// A connection on the bus that can send the login manager's signal; FakeLogind also owns the
// login manager's name, standing in for logind, which this machine may not run.
class SignalSender {
  public:
    explicit SignalSender(const std::string& address) : connection_(connect(address)) {}
    ~SignalSender() { g_object_unref(connection_); }

    void prepareForSleep(bool sleeping) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

  protected:
    GDBusConnection* connection_;
};

class FakeLogind : public SignalSender {
  public:
    explicit FakeLogind(const std::string& address) : SignalSender(address) {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) throw std::runtime_error("the login manager's name could not be owned");
        g_variant_unref(reply);
    }
};

class SleepWakeTest : public ::testing::Test {
  protected:
    void SetUp() override { g_main_context_push_thread_default(context_); }
    void TearDown() override {
        observer_.reset();
        iterate(0.1);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    void iterate(double seconds) {
        const double until = uptimeNow() + seconds;
        while (uptimeNow() < until)
            if (!g_main_context_iteration(context_, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void observe(const std::string& address) {
        observer_.emplace(
            [this](double at) {
                events_.push_back({"sleep", at});
            },
            [this](double at) {
                events_.push_back({"wake", at});
            },
            address);
    }

    GMainContext* context_ = g_main_context_new();
    PrivateBus bus_;
    std::optional<NativeAudioEnvironmentObserver> observer_;
    std::vector<std::pair<std::string, double>> events_;
};

TEST_F(SleepWakeTest, TheLoginManagersSignalsBecomeSleepAndWakeWithRisingUptimes) {
    FakeLogind logind(bus_.address());
    observe(bus_.address());
    // The observer learns who owns the name asynchronously: repeat until it listens.
    const double deadline = uptimeNow() + 20;
    while (events_.empty() && uptimeNow() < deadline) {
        logind.prepareForSleep(true);
        iterate(0.2);
    }
    ASSERT_FALSE(events_.empty());
    const std::size_t sleeps = events_.size();
    logind.prepareForSleep(false);
    const double wakeDeadline = uptimeNow() + 20;
    while (events_.size() == sleeps && uptimeNow() < wakeDeadline)
        iterate(0.05);
    ASSERT_EQ(events_.size(), sleeps + 1);
    EXPECT_EQ(events_.front().first, "sleep");
    EXPECT_EQ(events_.back().first, "wake");
    EXPECT_GE(events_.back().second, events_.front().second);
    EXPECT_LE(events_.back().second, uptimeNow());

    // The same signal from a connection that does not own the name.
    SignalSender impostor(bus_.address());
    impostor.prepareForSleep(true);
    iterate(1.0);
    EXPECT_EQ(events_.size(), sleeps + 1);
}

TEST_F(SleepWakeTest, WithoutALoginManagerNothingIsReportedAndNothingFails) {
    observe(bus_.address());
    SignalSender other(bus_.address());
    other.prepareForSleep(true);
    iterate(1.0);
    EXPECT_TRUE(events_.empty());
    // A bus that does not answer at all.
    EXPECT_NO_THROW(
        NativeAudioEnvironmentObserver([](double) {}, [](double) {}, "unix:path=/nonexistent/bus"));
}

} // namespace
} // namespace vell
