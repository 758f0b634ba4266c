/*
 * Runs the consent flow from the page through the controller's commands to the legal records on
 * disk. The page gets a "legal-flow" event with a payload when a flow opens and with null when it
 * ends, so a finished flow adds two entries to window.flows, and the cases count on that. The test
 * and the controller share one legal controller, which lets a case inspect or cancel a waiting
 * flow from C++. A case calls start(legalOptions()) first and then openPage(), since the page is
 * attached to the running controller.
 */
#include "Legal/VellLegalController.hpp"
#include "Legal/VellLegalError.hpp"
#include "Overlays/NativeActionHUD.hpp"
#include "Recording/NativeShortcutController.hpp"
#include "Page/NativeParityWebView.hpp"

#include "EventPage.hpp"

#include <webkit2/webkit2.h>
#include <X11/keysym.h>

namespace vell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::pumpFor;
using test::pumpUntil;
using Controller = NativeParityController;
using Stage = Controller::SessionCoordinator::Stage;

using test::kInvalid;

// A page that answers each "legal-flow" by its plan ("accept" reads every document and completes,
// "decline" cancels, "hold" waits) and records every flow and recording event it receives.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
window.flows = [];
window.events = [];
window.plan = "hold";
const api = window.__VELL_NATIVE__;
for (const name of ["recording-error", "recording-preparing"])
  api.listen(name, ({ payload }) => window.events.push([name, payload]));
api.listen("legal-flow", async ({ payload }) => {
  window.flows.push(payload);
  if (!payload) return;
  if (window.plan === "accept") {
    for (const document of payload.documents)
      await api.invoke("legal_review", { id: payload.id, key: document.key, sha256: document.sha256 });
    await api.invoke("legal_complete", { id: payload.id, agree: true, adult: true });
  } else if (window.plan === "decline") {
    await api.invoke("legal_cancel", { id: payload.id });
  }
});
</script></body></html>
)";

// The documents of the onboarding, the cleanup agreement and its notice, with short texts.
const std::vector<std::pair<std::string, std::string>> kDocuments = {
    {"vell-terms", "Terms of use.\n"},        {"vell-privacy", "Privacy notice.\n"},
    {"gemma-terms", "Model terms.\n"},        {"gemma-prohibited-use", "Prohibited uses.\n"},
    {"vell-cleanup", "Cleanup agreement.\n"}, {"gemma-notice", "Model notice.\n"},
};

// The controller with a legal controller of the test's own over the fixture's legal folders, and
// the page of the main window attached to it.
class ControllerLegalTest : public test::ControllerFixture {
  protected:
    ControllerLegalTest() {
        // The resources are written before the legal controller is given a store over them.
        test::writeLegalResources(resources(), kDocuments);
        VellLegalController::Options legalOptions;
        legalOptions.bundleVersion = [] { return std::optional<std::string>("3.1.4"); };
        // There is no window to put a dialog on, and the legal_save row with valid arguments
        // expects the error for that.
        legalOptions.activeWindow = [] { return static_cast<GtkWindow*>(nullptr); };
        legal = VellLegalController::create(store(), test::processExecutor(), std::move(legalOptions));
    }
    ~ControllerLegalTest() override {
        // Ends whichever flow still waits, while the page and the controller are both there. The
        // page closes next, and the controller goes in the fixture's destructor.
        legal->cancelInApp(std::nullopt);
        closePage();
    }

    fs::path resources() const { return folder / "legal-resources"; }
    // A new store over the same folders at every call, so the checks look at the records on disk
    // and not at something the legal controller's own store remembers.
    VellLegalStore store() const { return VellLegalStore(resources(), folder / "legal"); }

    NativeParityController::Options legalOptions() {
        NativeParityController::Options given = options();
        // Without this the controller would not share the instance that the cases look into and
        // cancel on.
        given.legalController = legal;
        return given;
    }

    void openPage() {
        view = std::make_unique<test::EventPage>(controller, folder.path(),
                                                 test::EventPage::Html{kPage, "Quendle"});
        // The record is written once the page has reported itself ready. One from an earlier page
        // would satisfy this too, so the wait holds for the first page of a case.
        ASSERT_TRUE(pumpUntil([&] { return !logRecords("interface_ready").empty(); }))
            << "the page never finished loading";
    }
    void closePage() { view.reset(); }

    json page(const std::string& body) { return view->call(body); }
    // The page's invoke: {"value": ...} or {"error": the rejection's message}.
    json pageInvoke(const std::string& command, const json& arguments = json::object()) {
        // Command and arguments go in as JSON, which JavaScript reads as literals, quotes
        // included. `api` is the constant declared in kPage, so this works only in that page. A
        // rejection is caught and returned, so that a case can compare it like any other reply.
        return page("try { return {value: await api.invoke(" + json(command).dump() + ", " +
                    arguments.dump() + ")}; } catch (e) { return {error: String(e && e.message || e)}; }");
    }
    // The page looks at the plan when a flow arrives, so it has to be set before the flow opens.
    void plan(const std::string& name) { page("window.plan = " + json(name).dump() + "; return null;"); }
    json flows() { return page("return window.flows;"); }
    bool waitForFlows(std::size_t count) {
        // The count covers the whole case and includes the null entries that end flows: one
        // finished flow makes 2.
        return pumpUntil([&] { return flows().size() >= count; }, std::chrono::seconds(60));
    }
    json events() { return page("return window.events;"); }

    std::shared_ptr<VellLegalController> legal;

  private:
    std::unique_ptr<test::EventPage> view;
};

TEST_F(ControllerLegalTest, TheLegalRowsReachTheLegalControllerThroughThePage) {
    start(legalOptions());
    openPage();
    // The checks below say something about `legal` only if the controller uses this very object.
    ASSERT_EQ(controller->legalController(), legal);
    plan("accept");

    EXPECT_EQ(pageInvoke("legal_status"), (json{{"value", false}}));
    EXPECT_EQ(pageInvoke("legal_flow_status"), (json{{"value", nullptr}}));
    // The reply comes after the page has reviewed the documents and completed the flow, as the
    // plan tells it to.
    EXPECT_EQ(pageInvoke("legal_onboarding"), (json{{"value", true}}));
    EXPECT_TRUE(store().onboardingAccepted());
    EXPECT_EQ(pageInvoke("legal_status"), (json{{"value", true}}));
    // Accepted documents are not asked again.
    EXPECT_EQ(pageInvoke("legal_onboarding"), (json{{"value", true}}));
    // The library opens a flow even though the terms are accepted, and the same plan completes it.
    EXPECT_EQ(pageInvoke("legal_library"), (json{{"value", true}}));

    const json seen = flows();
    // Onboarding, its end, library, its end. The repeated onboarding request added nothing.
    ASSERT_EQ(seen.size(), 4u) << seen.dump();
    EXPECT_EQ(seen[0]["mode"], "onboarding");
    // Of the six documents written for the test the onboarding asks for two.
    EXPECT_EQ(seen[0]["documents"].size(), 2u);
    EXPECT_EQ(seen[1], nullptr);
    EXPECT_EQ(seen[2]["mode"], "library");
    EXPECT_EQ(seen[3], nullptr);
}

TEST_F(ControllerLegalTest, TheLegalRowsCheckTheirArgumentsAndPassTheControllersErrorsOn) {
    start(legalOptions());
    openPage();
    // The plan is still "hold", so the flow stays open for the rows below. The script returns at
    // once instead of waiting for the promise, whose result lands in window.answer later.
    page("window.pending = api.invoke(\"legal_onboarding\").then((v) => window.answer = v); return null;");
    ASSERT_TRUE(waitForFlows(1));
    const json flow = flows()[0];
    EXPECT_EQ(pageInvoke("legal_flow_status"), (json{{"value", flow}}));
    const std::string id = flow["id"];
    const std::string digest = flow["documents"][0]["sha256"];
    // Taken from the error class, so the rows compare the type of refusal and not a copy of its
    // wording.
    const std::string notDocument = VellLegalError::invalidDocument().what();
    const std::string noWindow = VellLegalError::unavailable().what();

    struct Case {
        std::string command;
        json arguments;
        json reply;
    };
    // The rows run in order against the one open flow and must leave it open. The key is a string:
    // "0" names the first document, the number 0 is refused as invalid and "9" names none.
    // Cancelling an unknown id is answered true without touching the flow.
    const std::vector<Case> cases = {
        {"legal_review", json::object(), {{"error", kInvalid}}},
        {"legal_review", {{"id", id}, {"key", 0}, {"sha256", digest}}, {{"error", kInvalid}}},
        {"legal_review", {{"id", id}, {"key", "0"}, {"sha256", "00"}}, {{"error", notDocument}}},
        {"legal_review",
         {{"id", Uuid::random().string()}, {"key", "0"}, {"sha256", digest}},
         {{"error", notDocument}}},
        {"legal_review", {{"id", id}, {"key", "0"}, {"sha256", digest}}, {{"value", true}}},
        {"legal_complete", {{"agree", true}}, {{"error", kInvalid}}},
        {"legal_complete", {{"id", 7}, {"agree", true}}, {{"error", kInvalid}}},
        // Not all read, and "agree" given as text counts as not agreeing: nothing is recorded.
        {"legal_complete", {{"id", id}, {"agree", "yes"}, {"adult", true}}, {{"error", nullptr}}},
        {"legal_cancel", json::object(), {{"error", kInvalid}}},
        {"legal_cancel", {{"id", "not-a-uuid"}}, {{"error", kInvalid}}},
        {"legal_cancel", {{"id", Uuid::random().string()}}, {{"value", true}}},
        {"legal_save", {{"id", id}}, {{"error", kInvalid}}},
        {"legal_save", {{"id", id}, {"key", "0"}}, {{"error", noWindow}}},
        {"legal_save", {{"id", id}, {"key", "9"}}, {{"error", notDocument}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.arguments.dump());
        const json reply = pageInvoke(c.command, c.arguments);
        // A null error in the table stands for a rejection with any message.
        if (c.reply.contains("error") && c.reply["error"].is_null())
            EXPECT_TRUE(reply.contains("error")) << reply.dump();
        else
            EXPECT_EQ(reply, c.reply);
    }
    EXPECT_FALSE(store().onboardingAccepted());
    EXPECT_EQ(pageInvoke("legal_flow_status"), (json{{"value", flow}})) << "a refused call leaves the flow";

    EXPECT_EQ(pageInvoke("legal_cancel", {{"id", id}}), (json{{"value", true}}));
    // The answer is undefined until the promise settles, so the comparison with false can't pass
    // too early.
    EXPECT_TRUE(pumpUntil([&] { return page("return window.answer === false;").get<bool>(); }));
    // Cancelling the same id again is no error, though the flow is gone.
    EXPECT_EQ(pageInvoke("legal_cancel", {{"id", id}}), (json{{"value", true}})) << "an ended flow";
    EXPECT_EQ(pageInvoke("legal_flow_status"), (json{{"value", nullptr}}));
}

TEST_F(ControllerLegalTest, ADictationStartAsksForTheOnboardingInThePageAndADeclineEndsIt) {
    start(legalOptions());
    openPage();
    // Set before the start, so the page cancels the flow as soon as it arrives.
    plan("decline");
    controller->toggleRecording();
    // Waits for the events and for the start task to end, so the state checked below is the final
    // one.
    ASSERT_TRUE(pumpUntil([&] { return events().size() >= 2 && controller->startingTask == std::nullopt; },
                          std::chrono::seconds(60)));
    ASSERT_TRUE(waitForFlows(2));
    EXPECT_EQ(flows()[0]["mode"], "onboarding");
    EXPECT_EQ(flows()[1], nullptr);
    // Two strings in braces make a JSON array, the same [name, payload] pair that the page pushes.
    EXPECT_EQ(events().back(), (json{"recording-error", Controller::setupIncompleteText}));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    EXPECT_FALSE(controller->toggling);
    EXPECT_FALSE(store().onboardingAccepted());

    // Accepted in the page, the same start goes on past the consent to the recording itself.
    plan("accept");
    controller->toggleRecording();
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Searches the whole list, because events of the declined start come before this one
            // and others may follow.
            for (const json& event : events())
                if (event == json{"recording-preparing", Controller::startingDictationText}) return true;
            return false;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(store().onboardingAccepted());
    // Two entries from the declined flow and two from the accepted one.
    EXPECT_EQ(flows().size(), 4u);
    controller->cancelRecording();
    EXPECT_TRUE(pumpUntil(
        [&] {
            // The recording got under way, so its tasks must all have ended before the fixture
            // takes the controller down.
            return !controller->cancellationTask && !controller->toggling && !controller->startingTask &&
                   !controller->transcriptionTask;
        },
        std::chrono::seconds(60)));
}

// The dictation shortcut before the terms are accepted, whether its command started the application
// or the running copy gets the press (its X11 keys, or the command a second start hands over): the
// page shows the onboarding, and that press starts no dictation and shows no widget, neither while
// the terms wait nor once they are accepted.
TEST_F(ControllerLegalTest, TheDictationShortcutBeforeTheTermsAsksForThemAndStartsNothing) {
    start(legalOptions());
    openPage();
    // Looks at the session, the toggle, the widget and the page's events together, since a
    // dictation that starts by mistake could show in one of them before the others.
    auto startedNothing = [&] {
        EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
        EXPECT_FALSE(controller->toggling);
        EXPECT_FALSE(controller->startingTask.has_value());
        EXPECT_NE(controller->actionHUD->presentation().state(), VellSignalState::starting);
        EXPECT_EQ(logRecords("recording_widget_requested").size(), 0u);
        EXPECT_EQ(events(), json::array()) << "no recording event reached the page";
    };

    // Three ways in for the same press. Only the second goes through the X server's keys, the
    // other two call the entry points directly.
    const std::vector<std::pair<const char*, std::function<void()>>> presses = {
        {"a launch by the command", [&] { controller->toggleRecordingAtLaunch(); }},
        {"the X11 keys", [&] { client->tap({XK_Alt_L}, XK_space); }},
        {"the command handed to the running copy", [&] { controller->shortcuts->onPressed(); }},
    };
    // The number of flow entries already accounted for. A press adds a payload and a null, so the
    // three presses begin at 0, 2 and 4 and leave it at 6.
    std::size_t shown = 0;
    for (const auto& [what, press] : presses) {
        SCOPED_TRACE(what);
        press();
        // Nothing answers the flow, as the plan is "hold", so it can be examined while it waits.
        ASSERT_TRUE(waitForFlows(shown + 1));
        EXPECT_EQ(flows()[shown]["mode"], "onboarding");
        // The flow that the controller reports as waiting is the one the page was shown.
        EXPECT_EQ(pageInvoke("legal_flow_status")["value"]["id"], flows()[shown]["id"]);
        startedNothing();
        // Cancels from C++, and the page then hears of the end through its null entry.
        legal->cancelInApp(std::nullopt);
        ASSERT_TRUE(waitForFlows(shown + 2));
        shown += 2;
    }

    plan("accept");
    controller->toggleRecordingAtLaunch();
    ASSERT_TRUE(pumpUntil([&] { return store().onboardingAccepted(); }, std::chrono::seconds(60)));
    // Waits for the record on disk and for the end event separately, as one doesn't imply that the
    // other has arrived.
    ASSERT_TRUE(waitForFlows(shown + 2));
    // Time for a dictation started by mistake to show itself before the check.
    pumpFor(std::chrono::milliseconds(500));
    startedNothing();
    shown += 2;

    // With the terms accepted, the same launch is the user's first dictation.
    controller->toggleRecordingAtLaunch();
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const json& event : events())
                if (event == json{"recording-preparing", Controller::checkingAccessText}) return true;
            return false;
        },
        std::chrono::seconds(60)));
    // Still 8 entries: once the terms are accepted, a launch opens no flow.
    EXPECT_EQ(flows().size(), shown);
    controller->cancelRecording();
    EXPECT_TRUE(pumpUntil(
        [&] {
            return !controller->cancellationTask && !controller->toggling && !controller->startingTask &&
                   !controller->transcriptionTask;
        },
        std::chrono::seconds(60)));
}

TEST_F(ControllerLegalTest, QuittingWhileAFlowWaitsAnswersItFalseAndTellsThePage) {
    start(legalOptions());
    openPage();
    int terminations = 0;
    // A counter in place of the real request, so the process lives on to check the outcome.
    controller->requestTermination = [&] { ++terminations; };
    page("api.invoke(\"legal_onboarding\").then((v) => window.answer = v); return null;");
    ASSERT_TRUE(waitForFlows(1));

    controller->quit();
    // The page is still open after quit() and gets the answer to its request, so the caller isn't
    // left waiting.
    EXPECT_TRUE(pumpUntil([&] { return page("return window.answer === false;").get<bool>(); }));
    ASSERT_TRUE(waitForFlows(2));
    EXPECT_EQ(flows()[1], nullptr);
    // Nothing is left waiting in the legal controller either.
    EXPECT_TRUE(legal->pendingPayload().is_null());
    EXPECT_TRUE(pumpUntil([&] { return terminations == 1; }));
}

TEST_F(ControllerLegalTest, OnceThePageIsGoneARequestOpensTheNativeWindowInsteadOfWaitingUnseen) {
    start(legalOptions());
    openPage();
    closePage();
    // The presenter being set doesn't mean that a page can show the flow, so the legal controller
    // has to notice that when the request comes.
    ASSERT_TRUE(legal->presentInApp) << "the presenter stays installed";

    // Called on the controller directly, as there is no page left to send it. The task stays
    // unfinished until the window is answered.
    Task<json> request = controller->invoke("legal_onboarding", json::object());
    spawn(test::processExecutor(), request);
    ASSERT_TRUE(pumpUntil([&] {
        // Fetched anew at every poll, since it is null until the window exists. The click below
        // waits until the window is mapped and no longer switching.
        VellLegalReader* reader = legal->reader();
        return reader && gtk_widget_get_mapped(GTK_WIDGET(reader->window())) && !reader->switching();
    }));
    // The payload belongs to flows shown in the page, and this one runs in the native window.
    EXPECT_TRUE(legal->pendingPayload().is_null());
    gtk_button_clicked(GTK_BUTTON(legal->reader()->cancelButton()));
    ASSERT_TRUE(pumpUntil([&] { return request.isDone(); }));
    // The cancel button counts as a refusal, just as a cancel in the page does.
    EXPECT_EQ(request.result(), false);
}

TEST_F(ControllerLegalTest, TheCleanupLevelIsKeptOnlyWithTheAgreementInTheLegalControllersStore) {
    std::vector<std::string> cleanup(VellLegalStore::cleanupIDs.begin(), VellLegalStore::cleanupIDs.end());
    // Recorded before the controller starts, because the stored cleanup level is judged against
    // the agreement when the settings are loaded.
    store().record({{VellLegalRecord::Event::cleanupAccepted, cleanup}}, "Accept", "3.1.4", std::nullopt,
                   std::nullopt, 0);
    ASSERT_TRUE(store().cleanupAccepted());
    writeSettings({{"grammarLevel", "thorough"}});
    // The text of the file, not its parsed fields, so even a save with equal values that wrote it
    // differently would show.
    const std::string before = test::readFile(settingsFile());
    start(legalOptions());
    EXPECT_EQ(controller->settings.grammarLevel, VellSettings::GrammarLevel::thorough);
    // Compares addresses: the controller must use the legal controller's store itself, not another
    // one over the same kind of folders.
    EXPECT_EQ(&controller->legalStore(), &legal->store());
    EXPECT_EQ(test::readFile(settingsFile()), before) << "nothing to change, nothing saved";
}

} // namespace
} // namespace vell
