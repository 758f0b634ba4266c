// The worker against a selection owner that is not ours (xclip), on the real CLIPBOARD selection:
// these tests hold the X11Clipboard resource lock.
#include "ClipboardWorkerHarness.hpp"

#include "Protocols/ClipboardSnapshot.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>

#include <random>

namespace vell::testing {
namespace {

class ThirdPartyOwnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "the tests need an X display";
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        int error = 0;
        ASSERT_TRUE(XFixesQueryExtension(display_, &fixesEvent_, &error)) << "the tests need XFixes";
        XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask);
        XSync(display_, False);
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    Window owner() { return XGetSelectionOwner(display_, clipboard_); }

    // Whether a client took CLIPBOARD since the last call. Taking it is watched as an event: a new
    // client can be given the window id of one that just left, so comparing owners could miss it.
    bool selectionTaken() {
        bool taken = false;
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == fixesEvent_ + XFixesSelectionNotify &&
                reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).owner != None)
                taken = true;
        }
        return taken;
    }

    // xclip owning CLIPBOARD with `bytes` as `type`, in the foreground until it is killed.
    std::unique_ptr<ChildProcess> startXclip(const std::string& type, const std::string& bytes) {
        XSync(display_, False);
        (void)selectionTaken();
        ChildProcess::Options options;
        options.executable = "/usr/bin/xclip";
        options.arguments = {"-quiet", "-selection", "clipboard", "-target", type, "-in"};
        options.pipeStandardInput = true;
        auto xclip = std::make_unique<ChildProcess>(std::move(options));
        WorkerPipeIO::configure(xclip->standardInput());
        WorkerPipeIO::write(bytes, xclip->standardInput(), uptimeNow() + 30);
        xclip->takeStandardInput();
        const double deadline = uptimeNow() + 30;
        while (!selectionTaken()) {
            if (uptimeNow() > deadline) {
                ADD_FAILURE() << "xclip did not take the clipboard";
                break;
            }
            usleep(20'000);
        }
        return xclip;
    }

    Display* display_ = nullptr;
    Atom clipboard_ = None;
    int fixesEvent_ = 0;
};

TEST_F(ThirdPartyOwnerTest, SnapshotHoldsExactlyWhatXclipServes) {
    std::mt19937 random(7);
    std::string binary(1'500'000, '\0'); // above xclip's single-request size here: sent by INCR
    for (char& c : binary)
        c = static_cast<char>(random());
    struct Case {
        std::string type;
        std::string bytes;
    };
    for (const Case& c : {Case{"UTF8_STRING", "Grüße / 😀 \"quoted\"\n"}, Case{"image/png", binary}}) {
        SCOPED_TRACE(c.type);
        const auto xclip = startXclip(c.type, c.bytes);
        const Window served = owner();
        const WorkerRun run = runWorker({"CLIPBOARD"});
        ASSERT_EQ(run.status, 0);
        ASSERT_TRUE(run.output.ends_with('\n'));
        const ClipboardSnapshot snapshot =
            ClipboardSnapshot::decode(run.output.substr(0, run.output.size() - 1));
        ASSERT_EQ(snapshot.items.size(), 1u);
        const std::vector<std::uint8_t> expected(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(snapshot.items[0].values,
                  (std::map<std::string, std::vector<std::uint8_t>>{{c.type, expected}}));
        // Reading took nothing from the owner.
        EXPECT_EQ(owner(), served);
    }
}

} // namespace
} // namespace vell::testing
