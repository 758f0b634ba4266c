#include "PrivateXServer.hpp"

#include "Recording/NativeCancelShortcutMonitor.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include "Base/Async/MainExecutor.hpp"

namespace vell {
namespace {

using test::contains;
using test::PrivateXServer;
using test::TestClient;
using test::TestMainContext;

// The application in front is the client's focused window: it must see what the monitor lets pass.
class NativeCancelShortcutMonitorTest : public ::testing::Test {
  protected:
    PrivateXServer server;
    test::ScopedEnvironment environment{{{"DISPLAY", server.name()}}};
    TestClient client{server.name()};
    TestMainContext context;
    MainExecutor executor{context.get()};
    NativeCancelShortcutMonitor monitor{executor, context.get()};
    int matches = 0;

    void SetUp() override {
        client.openFocusedWindow();
        monitor.onMatch = [this] { ++matches; };
    }

    // The monitor lets go of its grab on a connection of its own, which the server reads in its
    // own time: a press checked after a deactivation waits until the server has let go of it.
    void awaitReleased(KeySym key, unsigned int modifiers) {
        ASSERT_TRUE(client.grabOnceFree(key, modifiers)) << "the grab was never released";
        client.ungrab(key, modifiers);
    }

    struct Outcome {
        int matches;
        std::vector<KeySym> reachingWindow;
    };
    Outcome afterTap(const std::vector<KeySym>& modifiers, KeySym key) {
        const int before = matches;
        client.tap(modifiers, key);
        // Once the window has the key pressed after the tap, the server has delivered the tap too:
        // what went to the monitor waits on its connection, and the loop runs it until idle.
        std::vector<KeySym> reaching = client.keysReachingWindow();
        while (g_main_context_iteration(context.get(), FALSE)) {
        }
        return {matches - before, std::move(reaching)};
    }
};

TEST_F(NativeCancelShortcutMonitorTest, WhileActiveTheShortcutIsConsumedAndOtherKeysPass) {
    EXPECT_EQ(monitor.shortcut(), "Option+X");
    ASSERT_TRUE(monitor.setActive(true));

    for (int press = 0; press < 2; ++press) {
        const auto outcome = afterTap({XK_Alt_L}, XK_x);
        EXPECT_EQ(outcome.matches, 1);
        EXPECT_FALSE(contains(outcome.reachingWindow, XK_x));
    }
    for (const auto& modifiers :
         std::vector<std::vector<KeySym>>{{}, {XK_Shift_L, XK_Alt_L}, {XK_Control_L}}) {
        const auto outcome = afterTap(modifiers, XK_x);
        EXPECT_EQ(outcome.matches, 0);
        EXPECT_TRUE(contains(outcome.reachingWindow, XK_x));
    }
}

TEST_F(NativeCancelShortcutMonitorTest, NothingIsGrabbedWhileInactive) {
    auto outcome = afterTap({XK_Alt_L}, XK_x);
    EXPECT_EQ(outcome.matches, 0);
    EXPECT_TRUE(contains(outcome.reachingWindow, XK_x));

    ASSERT_TRUE(monitor.setActive(true));
    EXPECT_TRUE(monitor.setActive(false));
    EXPECT_FALSE(monitor.isActive());
    awaitReleased(XK_x, Mod1Mask);
    outcome = afterTap({XK_Alt_L}, XK_x);
    EXPECT_EQ(outcome.matches, 0);
    EXPECT_TRUE(contains(outcome.reachingWindow, XK_x));
}

TEST_F(NativeCancelShortcutMonitorTest, AChangeWhileActiveTakesEffectAtTheNextPress) {
    ASSERT_TRUE(monitor.setActive(true));
    monitor.setShortcut("Escape");

    auto outcome = afterTap({XK_Alt_L}, XK_x);
    EXPECT_EQ(outcome.matches, 0);
    EXPECT_TRUE(contains(outcome.reachingWindow, XK_x));
    outcome = afterTap({}, XK_Escape);
    EXPECT_EQ(outcome.matches, 1);
    EXPECT_FALSE(contains(outcome.reachingWindow, XK_Escape));
    // Escape with a modifier is not the cancel shortcut.
    outcome = afterTap({XK_Shift_L}, XK_Escape);
    EXPECT_EQ(outcome.matches, 0);
    EXPECT_TRUE(contains(outcome.reachingWindow, XK_Escape));
}

TEST_F(NativeCancelShortcutMonitorTest, ActivatingTwiceGrabsOnce) {
    ASSERT_TRUE(monitor.setActive(true));
    ASSERT_TRUE(monitor.setActive(true));
    EXPECT_EQ(afterTap({XK_Alt_L}, XK_x).matches, 1);

    // One deactivation releases everything that was grabbed.
    EXPECT_TRUE(monitor.setActive(false));
    awaitReleased(XK_x, Mod1Mask);
    const auto outcome = afterTap({XK_Alt_L}, XK_x);
    EXPECT_EQ(outcome.matches, 0);
    EXPECT_TRUE(contains(outcome.reachingWindow, XK_x));
}

TEST_F(NativeCancelShortcutMonitorTest, ACombinationHeldByAnotherClientAnswersFalseUntilItIsFree) {
    {
        TestClient other(server.name());
        ASSERT_TRUE(other.grab(XK_x, Mod1Mask));
        EXPECT_FALSE(monitor.setActive(true));
        EXPECT_TRUE(monitor.isActive());
    }
    // The other client is gone (once the server has got to its closed connection): the next
    // activation grabs.
    ASSERT_TRUE(client.grabOnceFree(XK_x, Mod1Mask));
    client.ungrab(XK_x, Mod1Mask);
    EXPECT_TRUE(monitor.setActive(true));
    EXPECT_EQ(afterTap({XK_Alt_L}, XK_x).matches, 1);
}

TEST_F(NativeCancelShortcutMonitorTest, DestructionReleasesTheGrab) {
    {
        NativeCancelShortcutMonitor other(executor, context.get());
        other.setShortcut("Control+Q");
        ASSERT_TRUE(other.setActive(true));
        EXPECT_FALSE(client.grab(XK_q, ControlMask));
    }
    EXPECT_TRUE(client.grabOnceFree(XK_q, ControlMask));
}

TEST(NativeCancelShortcutMonitorWithoutDisplay, ActivationAnswersFalseAndDeactivationTrue) {
    test::ScopedEnvironment environment{{{"DISPLAY", std::nullopt}}};
    TestMainContext context;
    MainExecutor executor(context.get());
    NativeCancelShortcutMonitor monitor(executor, context.get());
    EXPECT_TRUE(monitor.setActive(false));
    EXPECT_FALSE(monitor.setActive(true));
    EXPECT_TRUE(monitor.isActive());
    EXPECT_TRUE(monitor.setActive(false));
}

} // namespace
} // namespace vell
