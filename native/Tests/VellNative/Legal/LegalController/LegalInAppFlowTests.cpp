/*
 * Runs legal flows end to end through a real web view and a small test page. A request starts
 * either in the page, as a command, or in the test, directly on the controller. The payload
 * reaches the page through the presenter that the bridge host installs, and the page's commands
 * come back through the host to the controller. Results arrive on the GTK main loop, so the test
 * has to pump it for anything to move on. The plan must be set before the request starts, because
 * the page reads it when the event arrives.
 */
#include "LegalControllerTestSupport.hpp"

#include "Legal/VellLegalBridgeCommands.hpp"
#include "Legal/VellLegalError.hpp"
#include "Legal/VellLegalFlowPresenter.hpp"
#include "Page/NativeParityBridgeHost.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityWebView.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace vell {
namespace {

using legaltest::json;
using legaltest::Outcome;
using legaltest::pumpFor;
using legaltest::pumpUntil;

// Stands in for the application's controller, whose command table is not part of these tests:
// it forwards the legal commands to their operations and installs the real in-app presenter when
// the page's bridge is made. Any other command is unsupported.
class LegalOnlyBridgeHost final : public NativeParityBridgeHost {
  public:
    explicit LegalOnlyBridgeHost(std::shared_ptr<VellLegalController> controller)
        : controller_(std::move(controller)) {}

    // Both parameters are taken by value because this is a coroutine: they live in its frame and
    // stay valid across an await, where a reference could dangle. An error thrown by an operation
    // reaches the page as a rejected invoke.
    Task<json> invoke(std::string command, json arguments) override {
        using namespace VellLegalBridgeCommands;
        if (command == "legal_flow_status") co_return flowStatus(*controller_);
        if (command == "legal_review") co_return review(*controller_, arguments);
        if (command == "legal_complete") co_return complete(*controller_, arguments);
        if (command == "legal_cancel") co_return cancel(*controller_, arguments);
        if (command == "legal_status") co_return status(*controller_);
        // The three awaited commands are given the shared pointer, while those answered at once
        // get a plain reference. An onboarding request can wait here until the page decides, and
        // the reviews leading to that decision must be able to run meanwhile.
        if (command == "legal_save") {
            json value = co_await save(controller_, arguments);
            co_return value;
        }
        if (command == "legal_onboarding") {
            json value = co_await onboarding(controller_);
            co_return value;
        }
        if (command == "legal_library") {
            json value = co_await library(controller_);
            co_return value;
        }
        throw NativeParityError::unsupportedCommand(command);
    }

    // The presenter stays set on the controller after the web view is gone, which the last test
    // relies on.
    void attach(const std::shared_ptr<NativeParityWebBridge>& bridge) override {
        controller_->presentInApp = makeLegalFlowPresenter(bridge);
    }

    void interfaceDidFinishLoading() override { ++finishedLoads; }

    // SetUp waits for this to reach 1. Before that the page's listener may not exist yet, and an
    // event or a changed plan could be lost.
    int finishedLoads = 0;

  private:
    std::shared_ptr<VellLegalController> controller_;
};

// A page that answers each "legal-flow" by its plan: "accept" reads every document and completes,
// "decline" cancels, "early" completes first and only then reads and completes, "hold" waits.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
window.flows = [];
window.log = [];
window.plan = "hold";
const api = window.__VELL_NATIVE__;
async function attempt(name, command, args) {
  try {
    window.log.push([name, await api.invoke(command, args)]);
  } catch (error) {
    window.log.push([name, "error: " + error.message]);
  }
}
async function readAll(flow) {
  for (const document of flow.documents)
    await attempt("review " + document.key, "legal_review", { id: flow.id, key: document.key, sha256: document.sha256 });
}
api.listen("legal-flow", async ({ payload }) => {
  window.flows.push(payload);
  if (!payload) return;
  if (window.plan === "accept") {
    await readAll(payload);
    await attempt("complete", "legal_complete", { id: payload.id, agree: true, adult: true });
  } else if (window.plan === "decline") {
    await attempt("cancel", "legal_cancel", { id: payload.id });
  } else if (window.plan === "early") {
    await attempt("early", "legal_complete", { id: payload.id, agree: true, adult: true });
    await readAll(payload);
    await attempt("complete", "legal_complete", { id: payload.id, agree: true, adult: true });
  }
});
</script></body></html>
)";

class LegalInAppFlowTest : public ::testing::Test {
  protected:
    // The order matters: GTK is opened before any widget is made, the manifest and the page are on
    // disk before the view loads, and the host exists before the view that takes it.
    void SetUp() override {
        legaltest::ensureGtk();
        fixture_.writeManifest(legaltest::allDocuments());
        VellLegalController::Options options;
        options.bundleVersion = [] { return std::optional<std::string>("3.1.4"); };
        options.activeWindow = [] { return static_cast<GtkWindow*>(nullptr); };
        controller_ = VellLegalController::create(fixture_.store(), executor_, std::move(options));
        host_ = std::make_shared<LegalOnlyBridgeHost>(controller_);
        test::writeFile(share_.path() / "web" / "index.html", kPage);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "Quendle");
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        NativeParityWebView::Options viewOptions;
        viewOptions.resourceFolder = share_.path();
        viewOptions.logError = [](const std::string&) {};
        view_ = std::make_unique<NativeParityWebView>(host_, executor_, std::move(viewOptions));
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
        ASSERT_TRUE(pumpUntil([&] { return host_->finishedLoads >= 1; }))
            << "the page never finished loading";
    }

    // Ends a flow that a failed test may have left waiting; with none waiting this changes
    // nothing. The first pump lets the request finish while the page still exists. The view then
    // goes before its window, which is null when the test has destroyed it itself.
    void TearDown() override {
        controller_->cancelInApp(std::nullopt);
        pumpFor(std::chrono::milliseconds(50));
        view_.reset();
        if (window_) gtk_widget_destroy(window_);
        pumpFor(std::chrono::milliseconds(50));
    }

    // Runs `body` as an async function in the page and answers its value.
    json page(const std::string& body) {
        struct Pending {
            bool done = false;
            std::optional<std::string> json;
            std::optional<std::string> error;
        };
        auto pending = std::make_shared<Pending>();
        webkit_web_view_call_async_javascript_function(
            WEBKIT_WEB_VIEW(view_->widget()), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // The callback owns a heap copy of the shared pointer, and this `unique_ptr` frees
                // it on return. If the wait below times out, a late callback still writes to a
                // living `Pending` and not to a dead stack frame.
                std::unique_ptr<std::shared_ptr<Pending>> state(static_cast<std::shared_ptr<Pending>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                Pending& p = **state;
                if (error) {
                    p.error = error->message;
                    g_error_free(error);
                } else if (value) {
                    // The string belongs to the caller. It is null when the value has no JSON
                    // form, as with undefined, and `page` then answers JSON null.
                    if (char* text = jsc_value_to_json(value, 0)) {
                        p.json = text;
                        g_free(text);
                    }
                    g_object_unref(value);
                }
                p.done = true;
            },
            new std::shared_ptr<Pending>(pending));
        EXPECT_TRUE(pumpUntil([&] { return pending->done; })) << body;
        // The message is evaluated only when the check fails, so an empty optional is not
        // dereferenced.
        EXPECT_FALSE(pending->error) << *pending->error;
        return pending->json ? json::parse(*pending->json) : json();
    }

    // Dumping the name as JSON yields a quoted, escaped JavaScript literal: accept becomes
    // `window.plan = "accept"`.
    void plan(const std::string& name) { page("window.plan = " + json(name).dump() + "; return null;"); }
    json flows() { return page("return window.flows;"); }
    json log() { return page("return window.log;"); }
    // Waits until the page has seen `count` "legal-flow" events.
    void waitForFlows(std::size_t count) {
        // Each check is a whole script call that pumps the main loop itself, so events keep
        // arriving while this polls.
        ASSERT_TRUE(pumpUntil([&] { return flows().size() >= count; }));
    }
    void waitForLog(std::size_t count) {
        ASSERT_TRUE(pumpUntil([&] { return log().size() >= count; }));
    }

    // The coroutine and the test share the outcome. An exception is kept there as text, so it
    // shows up only as a set `error` and an empty `value`.
    template <typename T> std::shared_ptr<Outcome<T>> start(Task<T> task) {
        auto outcome = std::make_shared<Outcome<T>>();
        spawn(executor_, legaltest::collectInto(std::move(task), outcome));
        return outcome;
    }
    template <typename T> void finish(const std::shared_ptr<Outcome<T>>& outcome) {
        ASSERT_TRUE(pumpUntil([&] { return outcome->done; }));
    }

    // Members are destroyed in reverse order, so the executor outlives the controller and the view
    // that were built with it.
    MainExecutor executor_;
    test::LegalFixture fixture_;
    test::TemporaryFolder share_;
    std::shared_ptr<VellLegalController> controller_;
    std::shared_ptr<LegalOnlyBridgeHost> host_;
    GtkWidget* window_ = nullptr;
    std::unique_ptr<NativeParityWebView> view_;
};

// The script stays suspended on `legal_onboarding` while the listener in the same page reviews
// both documents and completes. That completion resolves the awaited call with true.
TEST_F(LegalInAppFlowTest, ThePageReadsAndAcceptsOnboardingAndTheRequestAnswersTrue) {
    plan("accept");
    const json out = page(R"(
        const before = await api.invoke("legal_status");
        const answer = await api.invoke("legal_onboarding");
        const after = await api.invoke("legal_status");
        return { before, answer, after };
    )");
    EXPECT_EQ(out, (json{{"before", false}, {"answer", true}, {"after", true}}));
    const json seen = flows();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["mode"], "onboarding");
    EXPECT_EQ(seen[0]["documents"].size(), 2u);
    EXPECT_EQ(seen[1], nullptr) << "the end is announced with null";
    EXPECT_EQ(log(), json::parse(R"([["review 0", true], ["review 1", true], ["complete", true]])"));
    const auto records = fixture_.store().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].action, "Agree & Continue");
    EXPECT_EQ(records[0].appVersion, "3.1.4");
    EXPECT_TRUE(fixture_.store().onboardingAccepted());
}

TEST_F(LegalInAppFlowTest, CompletingBeforeReadingFailsAndAfterReadingTheSameFlowCompletes) {
    plan("early");
    auto outcome = start(controller_->requestCleanup(true));
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
    const json entries = log();
    // One early failure, three reviews and one completion make five entries, so index 4 is the
    // second attempt. It can succeed only because the failed one left the flow open.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0], (json{"early", std::string("error: ") + VellLegalError::unavailable().what()}));
    EXPECT_EQ(entries[4], (json{"complete", true}));
    EXPECT_TRUE(fixture_.store().cleanupAccepted());
}

TEST_F(LegalInAppFlowTest, FlowStatusIsNullWithoutAFlowAndTheAnnouncedPayloadDuringOne) {
    EXPECT_EQ(page(R"(return await api.invoke("legal_flow_status");)"), nullptr);
    // The plan is still "hold", so the flow stays parked. A speech notice needs neither reading
    // nor flags, and the id alone completes it.
    auto outcome = start(controller_->requestSpeechNotice("whisper-small"));
    waitForFlows(1);
    const json status = page(R"(return await api.invoke("legal_flow_status");)");
    EXPECT_EQ(status, flows()[0]);
    EXPECT_EQ(status["mode"], "speech");
    EXPECT_EQ(page("return await api.invoke('legal_complete', { id: window.flows[0].id });"), true);
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
    EXPECT_EQ(fixture_.store().records().at(0).modelID, "whisper-small");
}

TEST_F(LegalInAppFlowTest, DecliningAnswersFalseAndCancellingAnEndedFlowStillAnswersTrue) {
    plan("decline");
    auto outcome = start(controller_->requestOnboarding());
    finish(outcome);
    EXPECT_EQ(outcome->value, false);
    // The request can finish before the page has handled the closing event, so the null is waited
    // for.
    waitForFlows(2);
    EXPECT_EQ(flows()[1], nullptr);
    EXPECT_EQ(log(), json::parse(R"([["cancel", true]])"));
    const json again = page(R"(
        const out = {};
        out.ended = await api.invoke("legal_cancel", { id: window.flows[0].id });
        try { await api.invoke("legal_cancel", { id: "not a uuid" }); out.malformed = "resolved"; }
        catch (error) { out.malformed = error.message; }
        try { await api.invoke("legal_review", { id: window.flows[0].id, key: 0, sha256: "" }); out.numberKey = "resolved"; }
        catch (error) { out.numberKey = error.message; }
        return out;
    )");
    // The numeric key is refused for its type, with the invalid request message, although the flow
    // it names has already ended.
    EXPECT_EQ(again, (json{{"ended", true},
                           {"malformed", "Quendle received an invalid request."},
                           {"numberKey", "Quendle received an invalid request."}}));
    EXPECT_TRUE(fixture_.store().records().empty());
}

TEST_F(LegalInAppFlowTest, QuittingWhileAFlowWaitsAnswersFalseAndTellsThePage) {
    auto outcome = start(controller_->requestOnboarding());
    waitForFlows(1);
    EXPECT_FALSE(outcome->done);
    // Without an id, the cancel applies to whichever flow is waiting.
    controller_->cancelInApp(std::nullopt); // what the application's quit does
    finish(outcome);
    EXPECT_EQ(outcome->value, false);
    waitForFlows(2);
    EXPECT_EQ(flows()[1], nullptr);
}

TEST_F(LegalInAppFlowTest, TheLibraryOpensInThePageAndAnswersOnceDone) {
    plan("accept");
    EXPECT_EQ(page(R"(return await api.invoke("legal_library");)"), true);
    const json seen = flows();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["mode"], "library");
    EXPECT_EQ(seen[0]["documents"].size(), legaltest::allDocuments().size());
    EXPECT_TRUE(fixture_.store().records().empty());
}

TEST_F(LegalInAppFlowTest, OnceTheWebViewIsGoneARequestOpensTheWindowInsteadOfWaitingUnseen) {
    view_.reset();
    gtk_widget_destroy(window_);
    // Keeps TearDown from destroying the window a second time.
    window_ = nullptr;
    pumpFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(controller_->presentInApp) << "the presenter is still installed";
    auto outcome = start(controller_->requestOnboarding());
    // An open native window shows that the presenter did not take the flow. Without this fallback
    // the request would wait for a page that can no longer answer.
    ASSERT_TRUE(pumpUntil([&] {
        VellLegalReader* reader = controller_->reader();
        return reader && gtk_widget_get_mapped(GTK_WIDGET(reader->window())) && !reader->switching();
    }));
    EXPECT_TRUE(controller_->pendingPayload().is_null());
    gtk_button_clicked(GTK_BUTTON(controller_->reader()->cancelButton()));
    finish(outcome);
    EXPECT_EQ(outcome->value, false);
}

} // namespace
} // namespace vell
