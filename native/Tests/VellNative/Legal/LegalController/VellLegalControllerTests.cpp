/*
 * Tests the legal controller without a web view: each request is shown either in the native reader
 * window or to a fake page, which is a callback that records payloads. A test starts a request as
 * a task, pumps the GTK main loop until the request is shown, answers it through the window's
 * buttons or the in-app operations, and then checks the outcome and the records in the store.
 * Without a call to `presentInPage` the window is used. The clock, version and active window come
 * from the fixture, so that records and dialogs are predictable.
 */
#include "LegalControllerTestSupport.hpp"

#include "Base/CancellationError.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Legal/VellLegalBridgeCommands.hpp"
#include "Legal/VellLegalError.hpp"
#include "Page/NativeParityError.hpp"
#include "Speech/SpeechQualityCatalog.hpp"
// ICU keeps its time-zone and locale data for the process.
#define VELL_MORE_LEAK_SUPPRESSIONS "leak:libicuuc\nleak:libicui18n\n"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace vell {
namespace {

using legaltest::json;
using legaltest::Outcome;
using legaltest::pumpFor;
using legaltest::pumpUntil;
using Event = VellLegalRecord::Event;

constexpr double kNow = 800'000'000; // 2026-05-07 in seconds since 2001

// Holds one controller over a temporary store for each test. The task helpers, the window helpers
// and the in-app helpers all act on `controller_`, so a test can move from the window to the page
// by changing `presentInApp` between two requests.
class LegalControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        legaltest::ensureGtk();
        documents_ = legaltest::allDocuments();
        fixture_.writeManifest(documents_);
        make();
    }

    // The controller goes first, while the executor, the store and the members its callbacks point
    // to still exist. The pump then runs what its end has queued on the main loop.
    void TearDown() override {
        controller_.reset();
        pumpFor(std::chrono::milliseconds(30));
    }

    // The version and the active window are read from the members on each call, so a test can
    // change them after the controller is made. The clock is fixed, which lets `recordedAt` be
    // compared exactly.
    void make() {
        VellLegalController::Options options;
        options.bundleVersion = [this] { return version_; };
        options.now = [] { return kNow; };
        options.activeWindow = [this] { return activeWindow_; };
        controller_ = VellLegalController::create(fixture_.store(), executor_, std::move(options));
    }

    // A presenter that records what it is given and answers whether a page takes it.
    void presentInPage(bool taken = true) {
        pageTakes_ = taken;
        // The payload is recorded even when the page refuses it. An empty optional marks the end
        // of a flow, so a flow that was shown and ended leaves two entries. The callback reads
        // `pageTakes_` when it runs.
        controller_->presentInApp = [this](const std::optional<json>& payload) {
            presented_.push_back(payload);
            return pageTakes_;
        };
    }

    template <typename T> std::shared_ptr<Outcome<T>> start(Task<T> task) {
        auto outcome = std::make_shared<Outcome<T>>();
        spawn(executor_, legaltest::collectInto(std::move(task), outcome));
        return outcome;
    }
    // A void task has no answer of its own, so a value of true means only that it ended without an
    // exception, whether the library was completed or cancelled.
    std::shared_ptr<Outcome<bool>> startVoid(Task<void> task) {
        auto outcome = std::make_shared<Outcome<bool>>();
        spawn(executor_, legaltest::collectVoid(std::move(task), outcome));
        return outcome;
    }
    template <typename T> void finish(const std::shared_ptr<Outcome<T>>& outcome) {
        ASSERT_TRUE(pumpUntil([&] { return outcome->done; }));
    }
    // Runs a task to its end and returns its value, or `T{}` if it failed. For a Boolean that is
    // false, so the check on `error` is what tells a refused request from one that threw.
    template <typename T> T answer(Task<T> task) {
        auto outcome = start(std::move(task));
        EXPECT_TRUE(pumpUntil([&] { return outcome->done; }));
        EXPECT_FALSE(outcome->error) << *outcome->error;
        return outcome->value.value_or(T{});
    }
    // Waits until a flow is parked (and announced) or a reader is open.
    void waitShown() {
        // Accepts either way of showing a request. A reader counts only once its window is mapped
        // and it is not switching, so that the clicks that follow meet a settled step. A request
        // that shows nothing runs into the timeout here, so tests that expect that use `answer`.
        ASSERT_TRUE(pumpUntil([&] {
            if (!controller_->pendingPayload().is_null()) return true;
            VellLegalReader* reader = controller_->reader();
            return reader && gtk_widget_get_mapped(GTK_WIDGET(reader->window())) && !reader->switching();
        }));
    }
    // Null while no flow is parked, which is how tests check that a flow has ended or was dropped.
    json flow() const { return controller_->pendingPayload(); }
    // Needs a parked flow: on a null payload the conversion to a string throws. The value is
    // copied out before the temporary payload is destroyed.
    std::string flowID() const { return flow()["id"].get<std::string>(); }

    // Computes each digest from the text the payload carries, as a page would do for the text it
    // has shown. A payload whose text and digest disagreed would fail here.
    void reviewAll() {
        const json payload = flow();
        for (const auto& document : payload["documents"])
            controller_->reviewInApp(payload["id"], document["key"], test::sha256Hex(document["text"]));
    }

    // Writes straight to the store, past the controller, to set up a user who has already decided.
    // The action, version and time are fillers, and the documents must be in the manifest written
    // by SetUp.
    void record(Event event, std::vector<std::string> ids, std::optional<std::string> modelID = {},
                std::optional<std::string> artifact = {}) {
        fixture_.store().record({{event, std::move(ids)}}, "test", "1", modelID, artifact, 1);
    }

    // Drives the open reader: ticks its checkbox when shown and confirms every step.
    void confirmReader() {
        ASSERT_NE(controller_->reader(), nullptr);
        VellLegalReader* reader = controller_->reader();
        // One pass confirms one step. The reader is followed by its pointer, so the loop ends when
        // the window closes or another replaces it. The limit of four matters when a commit fails:
        // the window stays open, and without a limit this would click forever.
        for (int guard = 0; guard < 4 && controller_->reader() == reader; ++guard) {
            ASSERT_TRUE(pumpUntil([&] {
                return controller_->reader() != reader ||
                       (gtk_widget_get_mapped(GTK_WIDGET(reader->window())) && !reader->switching());
            }));
            // The wait also ends when the reader has gone, so this has to be checked before
            // `reader` is used again.
            if (controller_->reader() != reader) break;
            // Gives the step time to count its document as read, since the accept button has to be
            // sensitive below.
            pumpFor(std::chrono::milliseconds(50));
            GtkWidget* checkbox = legaltest::findNamed(GTK_WIDGET(reader->window()), "legal.checkbox");
            // The checkbox is found even when hidden, so its visibility decides whether this step
            // asks for agreement.
            if (gtk_widget_get_visible(checkbox))
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(checkbox), TRUE);
            GtkWidget* accept = legaltest::findNamed(GTK_WIDGET(reader->window()), "legal.accept");
            ASSERT_TRUE(gtk_widget_get_sensitive(accept)) << reader->statusText();
            gtk_button_clicked(GTK_BUTTON(accept));
            pumpFor(std::chrono::milliseconds(30));
        }
    }
    // The label belongs to the button; returning a string copies it before the button can go away.
    std::string primaryLabel() {
        GtkWidget* accept = legaltest::findNamed(GTK_WIDGET(controller_->reader()->window()), "legal.accept");
        return gtk_button_get_label(GTK_BUTTON(accept));
    }

    MainExecutor executor_;
    test::LegalFixture fixture_;
    std::vector<test::FixtureDocument> documents_;
    // An empty optional stands for a build without a bundle version.
    std::optional<std::string> version_ = "3.1.4";
    // Null means that no window is active, in which case saving a copy fails.
    GtkWindow* activeWindow_ = nullptr;
    std::shared_ptr<VellLegalController> controller_;
    std::vector<std::optional<json>> presented_;
    bool pageTakes_ = true;
};

// Onboarding

TEST_F(LegalControllerTest, OnboardingWithBothDocumentsCurrentAnswersTrueShowingNothing) {
    // The fake page is installed so that a flow shown by mistake would be recorded. The reader is
    // checked as well, because either one would mean the user was asked again.
    presentInPage();
    record(Event::termsAccepted, {"vell-terms"});
    record(Event::privacyAcknowledged, {"vell-privacy"});
    EXPECT_TRUE(answer(controller_->requestOnboarding()));
    EXPECT_TRUE(presented_.empty());
    EXPECT_EQ(controller_->reader(), nullptr);
}

// No presenter is set, so the request opens the window. `confirmReader` passes through the terms
// step and the privacy step, and both records are written when the last one is confirmed.
TEST_F(LegalControllerTest, OnboardingInTheWindowWalksBothStepsAndRecordsBothWithTheJoinedAction) {
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    EXPECT_EQ(primaryLabel(), "Agree & Continue");
    EXPECT_EQ(controller_->reader()->stepIndex(), 0u);
    confirmReader();
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
    const auto records = fixture_.store().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].event, Event::termsAccepted);
    EXPECT_EQ(records[1].event, Event::privacyAcknowledged);
    for (const auto& written : records) {
        // Both records carry the labels of both steps, joined with "; ", and not just the label of
        // the step they belong to.
        EXPECT_EQ(written.action, "Agree & Continue; Acknowledge & Continue");
        EXPECT_EQ(written.appVersion, "3.1.4");
        EXPECT_EQ(written.recordedAt, kNow);
        EXPECT_FALSE(written.modelID);
    }
    EXPECT_TRUE(fixture_.store().onboardingAccepted());
    EXPECT_EQ(controller_->reader(), nullptr);
}

// Only the terms are on record, so the privacy notice alone is left to ask for. The same situation
// is tried in the window and then in the page; declining the first writes nothing, which keeps the
// second request identical.
TEST_F(LegalControllerTest, OnlyThePrivacyNoticeOutdatedAsksOnlyToAcknowledgeIt) {
    record(Event::termsAccepted, {"vell-terms"});
    // In the window: one step, no checkbox.
    {
        auto outcome = start(controller_->requestOnboarding());
        waitShown();
        EXPECT_EQ(primaryLabel(), "Acknowledge & Continue");
        GtkWidget* checkbox =
            legaltest::findNamed(GTK_WIDGET(controller_->reader()->window()), "legal.checkbox");
        EXPECT_FALSE(gtk_widget_get_visible(checkbox));
        gtk_button_clicked(GTK_BUTTON(controller_->reader()->cancelButton()));
        finish(outcome);
        EXPECT_EQ(outcome->value, false);
    }
    // In the page: no agreement, no adult confirmation; completes with both flags false.
    presentInPage();
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    const json payload = flow();
    EXPECT_EQ(payload["mode"], "onboarding");
    EXPECT_EQ(payload["action"], "Acknowledge & Continue");
    EXPECT_EQ(payload["agreementRequired"], false);
    EXPECT_EQ(payload["adultRequired"], false);
    ASSERT_EQ(payload["documents"].size(), 1u);
    EXPECT_EQ(payload["documents"][0]["id"], "vell-privacy");
    reviewAll();
    EXPECT_TRUE(controller_->completeInApp(flowID(), false, false));
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
    const auto records = fixture_.store().records();
    // One record was seeded by the test and one is new, so the acknowledgement is at index 1.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].event, Event::privacyAcknowledged);
    EXPECT_EQ(records[1].action, "Acknowledge & Continue");
}

// The payload the page receives

TEST_F(LegalControllerTest, TheFlowPayloadCarriesEveryDocumentFieldAndAUrlOnlyWhenThereIsOne) {
    presentInPage();
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    ASSERT_EQ(presented_.size(), 1u);
    const json payload = flow();
    EXPECT_EQ(presented_[0], payload);
    // Parsing the id and printing it again must give the same text, which pins the canonical form.
    // The id is random, so it is removed before the comparison with the expected payload.
    ASSERT_TRUE(Uuid::parse(payload["id"].get<std::string>()));
    EXPECT_EQ(payload["id"], Uuid::parse(payload["id"].get<std::string>())->string()) << "upper-case form";
    const json expected = {{"mode", "onboarding"},
                           {"title", "Before you start"},
                           {"message", "Review the Terms and Privacy notice below."},
                           {"action", "Agree & Continue"},
                           {"agreementRequired", true},
                           {"adultRequired", true},
                           {"documents",
                            {{{"key", "0"},
                              {"id", "vell-terms"},
                              {"title", "Title of vell-terms"},
                              {"label", "Title of vell-terms"},
                              {"version", "1.0"},
                              {"effectiveDate", "1 March 2025"},
                              {"sha256", test::sha256Hex("Terms of use.\nUse it well.\n")},
                              {"text", "Terms of use.\nUse it well.\n"},
                              {"url", "https://quendle.app/terms"}},
                             {{"key", "1"},
                              {"id", "vell-privacy"},
                              {"title", "Title of vell-privacy"},
                              {"label", "Title of vell-privacy"},
                              {"version", "1.0"},
                              {"effectiveDate", "1 March 2025"},
                              {"sha256", test::sha256Hex("Privacy notice: speech stays on this computer.\n")},
                              {"text", "Privacy notice: speech stays on this computer.\n"}}}}};
    json withoutID = payload;
    withoutID.erase("id");
    // Comparing whole objects also catches extra fields: the privacy notice must have no "url" key
    // at all, not one set to null.
    EXPECT_EQ(withoutID, expected);
    controller_->cancelInApp(std::nullopt);
    finish(outcome);
}

// Speech notices

TEST_F(LegalControllerTest, SpeechNoticesRecordEachModelWithItsOwnIdAndRevision) {
    presentInPage();
    // Both models show the same document, whisper-notices. The second pass still has to show a
    // flow after the first was accepted, which proves that a decision counts for one model and not
    // for the document.
    for (const std::string model : {"whisper-small", "whisper-large-v3-turbo"}) {
        SCOPED_TRACE(model);
        auto outcome = start(controller_->requestSpeechNotice(model));
        waitShown();
        const json payload = flow();
        EXPECT_EQ(payload["mode"], "speech");
        EXPECT_EQ(payload["title"], "Whisper — model information");
        EXPECT_EQ(payload["action"], "Download");
        EXPECT_EQ(payload["agreementRequired"], false);
        ASSERT_EQ(payload["documents"].size(), 1u);
        EXPECT_EQ(payload["documents"][0]["id"], "whisper-notices");
        // No review needed.
        EXPECT_TRUE(controller_->completeInApp(flowID(), false, false));
        finish(outcome);
        EXPECT_EQ(outcome->value, true);
    }
    const auto records = fixture_.store().records();
    ASSERT_EQ(records.size(), 2u);
    // Revisions are taken from the catalog and not written out, so the test keeps holding when a
    // model's revision moves on.
    const std::string revision = SpeechQualityCatalog::profile("whisper-small")->artifactRevision;
    EXPECT_EQ(records[0].modelID, "whisper-small");
    EXPECT_EQ(records[1].modelID, "whisper-large-v3-turbo");
    EXPECT_EQ(records[0].artifactVersion, revision);
    EXPECT_EQ(records[1].artifactVersion,
              SpeechQualityCatalog::profile("whisper-large-v3-turbo")->artifactRevision);
    // Each is now current on its own; asking again shows nothing.
    presented_.clear();
    // The flows accepted above are recorded for each model, so both requests answer true at once.
    // `presented_` was cleared just before so that anything new would stand out.
    EXPECT_TRUE(answer(controller_->requestSpeechNotice("whisper-small")));
    EXPECT_TRUE(answer(controller_->requestSpeechNotice("whisper-large-v3-turbo")));
    EXPECT_TRUE(presented_.empty());
}

TEST_F(LegalControllerTest, TheBestQualityNoticeShowsBothDocumentsAndNamesItsConverter) {
    presentInPage();
    auto outcome = start(controller_->requestSpeechNotice("parakeet-tdt-0.6b-v2"));
    waitShown();
    const json payload = flow();
    EXPECT_EQ(payload["title"], "High quality — model information");
    ASSERT_EQ(payload["documents"].size(), 2u);
    EXPECT_EQ(payload["documents"][0]["id"], "parakeet-v2-notice");
    EXPECT_EQ(payload["documents"][1]["id"], "cc-by-4");
    const std::string message = payload["message"];
    EXPECT_NE(message.find("NVIDIA Parakeet v2"), std::string::npos);
    // The account name is read from the built-in configuration, so the message has to follow that
    // setting.
    EXPECT_NE(message.find(std::string(ModelHubConfiguration::builtIn().parakeetAccount)), std::string::npos);
    // The search text spans a line break, so it also fixes that the licence sentence comes
    // directly before the closing one.
    EXPECT_NE(message.find("License: CC BY 4.0.\nModels process speech locally after installation."),
              std::string::npos);
    controller_->cancelInApp(std::nullopt);
    finish(outcome);
    EXPECT_EQ(outcome->value, false);
    EXPECT_TRUE(fixture_.store().records().empty());
}

// The ids cover empty, unknown and wrongly cased input. "WHISPER-SMALL" fails although
// "whisper-small" is known, so the match is case-sensitive. `answer` also checks that the refusal
// is a plain false and not an error.
TEST_F(LegalControllerTest, AnUnknownModelIdAnswersFalseShowingNothing) {
    presentInPage();
    for (const std::string model : {"", "whisper-tiny", "live", "WHISPER-SMALL"})
        EXPECT_FALSE(answer(controller_->requestSpeechNotice(model))) << model;
    EXPECT_TRUE(presented_.empty());
}

// Cleanup

TEST_F(LegalControllerTest, CleanupButtonSaysEnableOrDownloadAndDecliningRecordsNothing) {
    struct Case {
        bool installed;
        const char* action;
    };
    // Each case is declined once in the window and once in the page. `installed` changes only the
    // button's label; the title, the documents and the flags stay the same.
    for (const Case c : {Case{true, "Agree & Enable"}, Case{false, "Agree & Download"}}) {
        SCOPED_TRACE(c.action);
        // The window.
        presented_.clear();
        // On the second pass the fake page from the first is still installed, and it has to be
        // removed for the window to open.
        controller_->presentInApp = nullptr;
        auto windowed = start(controller_->requestCleanup(c.installed));
        waitShown();
        EXPECT_EQ(primaryLabel(), c.action);
        gtk_button_clicked(GTK_BUTTON(controller_->reader()->cancelButton()));
        finish(windowed);
        EXPECT_EQ(windowed->value, false);
        // The page.
        presentInPage();
        auto paged = start(controller_->requestCleanup(c.installed));
        waitShown();
        const json payload = flow();
        EXPECT_EQ(payload["mode"], "cleanup");
        EXPECT_EQ(payload["title"], "A little polish, on your computer");
        EXPECT_EQ(payload["action"], c.action);
        EXPECT_EQ(payload["agreementRequired"], true);
        EXPECT_EQ(payload["adultRequired"], false);
        std::vector<std::string> ids;
        for (const auto& document : payload["documents"])
            ids.push_back(document["id"]);
        // This is the order for reading, with the cleanup terms first. The order in the record
        // differs, as the next test shows.
        EXPECT_EQ(ids, (std::vector<std::string>{"vell-cleanup", "gemma-terms", "gemma-prohibited-use"}));
        controller_->cancelInApp(Uuid::parse(flowID()));
        finish(paged);
        EXPECT_EQ(paged->value, false);
    }
    EXPECT_TRUE(fixture_.store().records().empty());
    EXPECT_FALSE(fixture_.store().cleanupAccepted());
}

TEST_F(LegalControllerTest, AcceptedCleanupRecordsTheStoresDocumentOrderAndIsNotAskedAgain) {
    presentInPage();
    auto outcome = start(controller_->requestCleanup(false));
    waitShown();
    reviewAll();
    // All documents are reviewed by now, so the missing agreement is the only reason to fail. The
    // flow survives the failure, and the next call completes it with the same id.
    EXPECT_THROW(controller_->completeInApp(flowID(), false, false), VellLegalError)
        << "the agreement is required";
    EXPECT_TRUE(controller_->completeInApp(flowID(), true, false));
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
    const auto records = fixture_.store().records();
    // The three documents share a single record, unlike onboarding, which writes one for the terms
    // and one for the privacy notice.
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::string> ids;
    for (const auto& copy : records[0].documents)
        ids.push_back(copy.document.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"gemma-terms", "gemma-prohibited-use", "vell-cleanup"}));
    EXPECT_EQ(records[0].action, "Agree & Download");
    presented_.clear();
    // Accepted with `installed` false and asked with true: the acceptance covers both, since it is
    // about the documents and not the button.
    EXPECT_TRUE(answer(controller_->requestCleanup(true)));
    EXPECT_TRUE(presented_.empty());
}

// One request at a time

TEST_F(LegalControllerTest, ASecondRequestWhileOneIsOpenAnswersFalseAndLeavesTheOpenOneAlone) {
    // An in-app flow is open.
    presentInPage();
    auto first = start(controller_->requestOnboarding());
    waitShown();
    const json before = flow();
    // A busy controller answers false at once and does not queue the request. The open flow's
    // payload must stay identical, and the fake page must have been called only once.
    EXPECT_FALSE(answer(controller_->requestCleanup(true)));
    EXPECT_FALSE(answer(controller_->requestSpeechNotice("whisper-small")));
    auto library = startVoid(controller_->showLibrary());
    finish(library);
    EXPECT_EQ(flow(), before);
    EXPECT_EQ(presented_.size(), 1u);
    controller_->cancelInApp(std::nullopt);
    finish(first);
    EXPECT_EQ(first->value, false);

    // A native window is open.
    controller_->presentInApp = nullptr;
    // The same rule with the native window. Comparing the reader's pointer shows that the open
    // window was kept and not rebuilt for the new request.
    auto windowed = start(controller_->requestOnboarding());
    waitShown();
    VellLegalReader* reader = controller_->reader();
    EXPECT_FALSE(answer(controller_->requestCleanup(false)));
    EXPECT_EQ(controller_->reader(), reader);
    EXPECT_FALSE(windowed->done);
    gtk_button_clicked(GTK_BUTTON(reader->cancelButton()));
    finish(windowed);
    EXPECT_EQ(windowed->value, false);
}

TEST_F(LegalControllerTest, TwoRequestsStartedTogetherShowOnlyOne) {
    presentInPage();
    auto first = start(controller_->requestOnboarding());
    // Started without waiting for the first to be shown, so the first request has to hold its
    // place from early on. The second answers false, and the flow that remains is the onboarding
    // one.
    auto second = start(controller_->requestCleanup(false));
    finish(second);
    EXPECT_EQ(second->value, false);
    EXPECT_EQ(flow()["mode"], "onboarding");
    controller_->cancelInApp(std::nullopt);
    finish(first);
}

// Failures

TEST_F(LegalControllerTest, AMissingDocumentShowsTheAlertWithTheStoresSentenceAndAnswersFalse) {
    auto documents = documents_;
    documents.erase(std::remove_if(documents.begin(), documents.end(),
                                   [](const auto& document) { return document.id == "vell-privacy"; }),
                    documents.end());
    // The manifest is replaced after the controller was made, so the request has to notice the gap
    // when it runs.
    fixture_.writeManifest(documents);
    presentInPage();
    EXPECT_FALSE(answer(controller_->requestOnboarding()));
    EXPECT_TRUE(presented_.empty());
    ASSERT_NE(controller_->alert(), nullptr);
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    // `g_object_get` hands back newly allocated strings, which is why both are freed below.
    g_object_get(controller_->alert(), "text", &text, "secondary-text", &secondary, nullptr);
    EXPECT_STREQ(text, "Legal documents unavailable");
    EXPECT_EQ(std::string(secondary), VellLegalError::unavailable().what());
    g_free(text);
    g_free(secondary);
    // The response alone has to clear the alert: the main loop is not pumped before the next
    // check.
    gtk_dialog_response(GTK_DIALOG(controller_->alert()), GTK_RESPONSE_OK);
    EXPECT_EQ(controller_->alert(), nullptr);
}

TEST_F(LegalControllerTest, WithAWindowOpenAnErrorGoesToItsErrorLine) {
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    // With a reader open the text goes to its error line, so no second dialog covers the window
    // the user is working in.
    controller_->showError("Something went wrong.");
    EXPECT_EQ(controller_->alert(), nullptr);
    EXPECT_TRUE(controller_->reader()->errorVisible());
    EXPECT_EQ(controller_->reader()->errorText(), "Something went wrong.");
    gtk_button_clicked(GTK_BUTTON(controller_->reader()->cancelButton()));
    finish(outcome);
}

TEST_F(LegalControllerTest, ACommitThatCannotBeWrittenKeepsTheWindowOpen) {
    // The records folder's place is taken by a file.
    test::writeFile(fixture_.directory(), "not a folder");
    auto outcome = start(controller_->requestSpeechNotice("whisper-small"));
    waitShown();
    // Every commit fails here, so the window stays open and `confirmReader` clicks until its limit
    // of four is reached.
    confirmReader();
    pumpFor(std::chrono::milliseconds(50));
    ASSERT_NE(controller_->reader(), nullptr);
    EXPECT_FALSE(outcome->done);
    EXPECT_TRUE(controller_->reader()->errorVisible());
    // `rfind` with position 0 tests for a prefix. What follows the sentence is left open.
    EXPECT_EQ(controller_->reader()->errorText().rfind("Your decision could not be saved.", 0), 0u);
    gtk_button_clicked(GTK_BUTTON(controller_->reader()->cancelButton()));
    finish(outcome);
    EXPECT_EQ(outcome->value, false);
}

TEST_F(LegalControllerTest, RecordsCarryTheBundleVersionOrDevelopmentWithoutOne) {
    for (const std::optional<std::string>& version :
         {std::optional<std::string>("3.1.4"), std::optional<std::string>()}) {
        version_ = version;
        presentInPage();
        // Each pass uses another model. Asking twice for the same one would find it already
        // accepted, show nothing and leave `waitShown` to time out.
        auto outcome =
            start(controller_->requestSpeechNotice(version ? "whisper-small" : "whisper-large-v3-turbo"));
        waitShown();
        controller_->completeInApp(flowID(), false, false);
        finish(outcome);
    }
    const auto records = fixture_.store().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].appVersion, "3.1.4");
    EXPECT_EQ(records[1].appVersion, "development");
}

// The library

class LegalLibraryTest : public LegalControllerTest {
  protected:
    // The date labels depend on the process's default locale and time zone, so both are fixed
    // before the controller is made. `createDefault` returns a copy that this fixture owns, and
    // `adoptDefault` takes over the zone it is given.
    void SetUp() override {
        savedLocale_ = icu::Locale::getDefault();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        savedZone_.reset(icu::TimeZone::createDefault());
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("America/New_York"));
        LegalControllerTest::SetUp();
    }
    // The defaults are shared by the whole process, so they are put back for the tests that
    // follow. This happens after the base class has taken the controller down.
    void TearDown() override {
        LegalControllerTest::TearDown();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedLocale_, status);
        icu::TimeZone::setDefault(*savedZone_);
    }
    icu::Locale savedLocale_;
    std::unique_ptr<icu::TimeZone> savedZone_;
};

TEST_F(LegalLibraryTest, ListsTheApprovedDocumentsThenEveryRecordedCopyWithItsLocalDate) {
    auto documents = documents_;
    documents.push_back({.id = "draft", .text = "Not approved.\n", .approved = false});
    fixture_.writeManifest(documents);
    presentInPage();
    // Without records: the approved documents only, in manifest order.
    auto first = startVoid(controller_->showLibrary());
    waitShown();
    json payload = flow();
    EXPECT_EQ(payload["mode"], "library");
    EXPECT_EQ(payload["title"], "Legal & Licenses");
    EXPECT_EQ(payload["action"], "Done");
    EXPECT_EQ(payload["agreementRequired"], false);
    // The size equals `documents_`, which lacks the draft, so the unapproved document was left
    // out.
    ASSERT_EQ(payload["documents"].size(), documents_.size());
    for (std::size_t index = 0; index < documents_.size(); ++index)
        EXPECT_EQ(payload["documents"][index]["label"], "Title of " + documents_[index].id);
    EXPECT_TRUE(controller_->completeInApp(flowID(), false, false)) << "no review needed";
    finish(first);
    EXPECT_TRUE(fixture_.store().records().empty());

    // 2026-01-01 03:00 UTC is still 31 December in New York.
    const double newYearUTC = 788'918'400 + 3 * 3600;
    // 792,417,600 / 86,400 is 9,171.5 days after the start of 2001, which is noon UTC on 10
    // February 2026. In New York it is still morning on the same day, so this date does not shift,
    // unlike the one above.
    const double februaryNoonUTC = 792'417'600;
    fixture_.store().record({{Event::termsAccepted, {"vell-terms"}}}, "a", "1", {}, {}, newYearUTC);
    // One call with two events gives two recorded copies. Together with the single one above that
    // makes the three extra entries expected below.
    fixture_.store().record(
        {{Event::termsAccepted, {"vell-terms"}}, {Event::privacyAcknowledged, {"vell-privacy"}}}, "b", "1",
        {}, {}, februaryNoonUTC);
    auto second = startVoid(controller_->showLibrary());
    waitShown();
    payload = flow();
    const auto& listed = payload["documents"];
    ASSERT_EQ(listed.size(), documents_.size() + 3);
    // 03:00 UTC is 22:00 of the previous day in New York, so the label shows Dec 31, 2025. A label
    // made in UTC would say Jan 1, 2026.
    EXPECT_EQ(listed[documents_.size()]["label"], "Recorded: Title of vell-terms · Dec 31, 2025");
    EXPECT_EQ(listed[documents_.size() + 1]["label"], "Recorded: Title of vell-terms · Feb 10, 2026");
    EXPECT_EQ(listed[documents_.size() + 2]["label"], "Recorded: Title of vell-privacy · Feb 10, 2026");
    // Only the label carries the "Recorded:" prefix and the date; the title stays that of the
    // document.
    EXPECT_EQ(listed[documents_.size() + 2]["title"], "Title of vell-privacy");
    // Keys keep counting through the recorded copies, so a key is the entry's position in the
    // whole list.
    EXPECT_EQ(listed[documents_.size() + 2]["key"], std::to_string(documents_.size() + 2));
    controller_->cancelInApp(std::nullopt);
    finish(second);
    EXPECT_EQ(second->value, true);
}

TEST_F(LegalLibraryTest, TheWindowedLibraryMarksAReviewCopyAndUnreadableRecordsShowTheAlert) {
    fixture_.writeManifest(documents_, 1, /*releaseApproved=*/false);
    // The library opens even though the manifest is not approved for release, and it lists the
    // same documents. There is no cancel button, since there is nothing to decline.
    auto outcome = startVoid(controller_->showLibrary());
    waitShown();
    VellLegalReader* reader = controller_->reader();
    EXPECT_EQ(reader->cancelButton(), nullptr);
    EXPECT_EQ(reader->documentButtons().size(), documents_.size());
    // A second library only brings the open one forward.
    auto again = startVoid(controller_->showLibrary());
    // The second call ends while the first window is still open, so it does not wait for that
    // window to close.
    finish(again);
    EXPECT_EQ(controller_->reader(), reader);
    confirmReader();
    finish(outcome);
    EXPECT_EQ(controller_->reader(), nullptr);

    test::writeFile(fixture_.recordsFile(), "not json");
    // Unreadable records stop the library from opening at all: the alert appears and the task
    // still ends without waiting for it to be answered.
    auto broken = startVoid(controller_->showLibrary());
    finish(broken);
    EXPECT_EQ(controller_->reader(), nullptr);
    ASSERT_NE(controller_->alert(), nullptr);
    gchar* secondary = nullptr;
    g_object_get(controller_->alert(), "secondary-text", &secondary, nullptr);
    EXPECT_EQ(std::string(secondary), VellLegalError::recordUnavailable().what());
    g_free(secondary);
}

// The flow's operations

TEST_F(LegalControllerTest, ReviewNeedsTheFlowsIdAKeyInRangeAndTheDocumentsDigest) {
    presentInPage();
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    const std::string id = flowID();
    const std::string digest = test::sha256Hex("Terms of use.\nUse it well.\n");
    std::string lower = id;
    // The cast to `unsigned char` matters because `tolower` is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    struct Case {
        std::string id, key, sha256;
    };
    // Each case spoils one part of a valid call. The keys cover out of range, negative, not a
    // number, empty, hexadecimal and too large for an integer. Key "1" exists, but the digest
    // belongs to document 0. The lower-case id is refused too, so the id is compared as exact text
    // here.
    for (const Case& c : std::vector<Case>{{Uuid::random().string(), "0", digest},
                                           {lower, "0", digest},
                                           {id, "2", digest},
                                           {id, "-1", digest},
                                           {id, "x", digest},
                                           {id, "", digest},
                                           {id, "0x0", digest},
                                           {id, "99999999999999999999999", digest},
                                           {id, "1", digest},
                                           {id, "0", std::string(64, '0')}}) {
        SCOPED_TRACE(c.id + " " + c.key);
        try {
            controller_->reviewInApp(c.id, c.key, c.sha256);
            ADD_FAILURE() << "accepted";
        } catch (const VellLegalError& error) {
            EXPECT_EQ(error.errorCase(), VellLegalErrorCase::invalidDocument);
        }
    }
    // Nothing counted as read: completion still needs both documents.
    try {
        // Both flags are true, so unread documents are the only possible reason for the failure.
        // It shows that none of the refused reviews left a mark.
        controller_->completeInApp(id, true, true);
        ADD_FAILURE() << "completed";
    } catch (const VellLegalError& error) {
        EXPECT_EQ(error.errorCase(), VellLegalErrorCase::unavailable);
    }
    controller_->cancelInApp(std::nullopt);
    finish(outcome);
}

TEST_F(LegalControllerTest, CompletionCountsOnlyExactKeysAndEachRequiredFlag) {
    presentInPage();
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    const json payload = flow();
    const std::string id = payload["id"];
    const std::string terms = test::sha256Hex(payload["documents"][0]["text"]);
    const std::string privacy = test::sha256Hex(payload["documents"][1]["text"]);
    const auto failsUnavailable = [&](bool agree, bool adult) {
        try {
            controller_->completeInApp(id, agree, adult);
            ADD_FAILURE() << "completed";
        } catch (const VellLegalError& error) {
            EXPECT_EQ(error.errorCase(), VellLegalErrorCase::unavailable);
        }
    };
    failsUnavailable(true, true); // nothing read
    // These keys are accepted without an error but do not count as read, because completion looks
    // for the exact texts "0" and "1".
    controller_->reviewInApp(id, "+0", terms);
    controller_->reviewInApp(id, "+1", privacy);
    controller_->reviewInApp(id, "01", privacy);
    failsUnavailable(true, true); // "+1" and "01" are not "1"
    // The documents and flags are then satisfied one at a time, so each failure has a single
    // cause: first document 1 is unread, then the agreement is missing, then the adult
    // confirmation.
    controller_->reviewInApp(id, "0", terms);
    failsUnavailable(true, true);
    controller_->reviewInApp(id, "1", privacy);
    failsUnavailable(false, true);
    failsUnavailable(true, false);
    // Everything else is in place by now, so only the foreign id can make this fail.
    EXPECT_THROW(controller_->completeInApp(Uuid::random().string(), true, true), VellLegalError);
    EXPECT_EQ(flow(), payload) << "failures leave the flow as it was";
    EXPECT_TRUE(fixture_.store().records().empty());
    EXPECT_TRUE(controller_->completeInApp(id, true, true));
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
    EXPECT_EQ(fixture_.store().records().size(), 2u);
    EXPECT_EQ(presented_.back(), std::nullopt) << "the end is announced";
    EXPECT_TRUE(flow().is_null());
}

TEST_F(LegalControllerTest, ADocumentChangedOnDiskMidFlowRecordsNothingAndKeepsTheFlow) {
    presentInPage();
    auto outcome = start(controller_->requestCleanup(false));
    waitShown();
    reviewAll();
    auto changed = documents_;
    legaltest::replaceIn(changed, {.id = "gemma-terms", .text = "Model terms, revised.\n"});
    // The reviews were made against the old text. Completion has to compare with what is on disk
    // now, or it would record a text the user never saw.
    fixture_.writeManifest(changed);
    try {
        controller_->completeInApp(flowID(), true, false);
        ADD_FAILURE() << "completed";
    } catch (const VellLegalError& error) {
        EXPECT_EQ(error.errorCase(), VellLegalErrorCase::invalidDocument);
    }
    EXPECT_TRUE(fixture_.store().records().empty());
    // The failure leaves the flow parked and its reviews intact, which is why the same flow can
    // complete below without a new review.
    EXPECT_FALSE(flow().is_null());
    EXPECT_FALSE(outcome->done);
    // Put back as it was, the same flow completes.
    fixture_.writeManifest(documents_);
    EXPECT_TRUE(controller_->completeInApp(flowID(), true, false));
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
}

TEST_F(LegalControllerTest, CancellingAnsweringFalseOnceAnotherIdIsIgnored) {
    presentInPage();
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    const std::string id = flowID();
    // A cancel that names another flow must not end this one, for example when it comes late from
    // a flow that has already closed.
    controller_->cancelInApp(Uuid::random());
    EXPECT_FALSE(flow().is_null());
    controller_->cancelInApp(Uuid::parse(id));
    finish(outcome);
    EXPECT_EQ(outcome->value, false);
    ASSERT_EQ(presented_.size(), 2u);
    EXPECT_EQ(presented_[1], std::nullopt);
    // Ended: every later operation finds no flow and changes nothing.
    controller_->cancelInApp(Uuid::parse(id));
    controller_->cancelInApp(std::nullopt);
    EXPECT_THROW(controller_->completeInApp(id, true, true), VellLegalError);
    // The count is still two, the payload and the end, so the end is announced once however often
    // the flow is cancelled.
    EXPECT_EQ(presented_.size(), 2u);
}

TEST_F(LegalControllerTest, ACancelledWaitingRequestEndsItsFlowAndAnswersFalse) {
    presentInPage();
    Task<bool> request = controller_->requestOnboarding();
    // The task is passed as a copy, and both copies refer to the same request, so cancelling
    // `request` reaches the one that is running.
    auto outcome = start(request);
    waitShown();
    request.cancel();
    finish(outcome);
    // The cancellation comes out as the answer false and not as an error; `collectInto` would
    // otherwise have left `value` empty.
    EXPECT_EQ(outcome->value, false);
    EXPECT_TRUE(flow().is_null());
    EXPECT_EQ(presented_.back(), std::nullopt);
    // Cancelled before it began: nothing is shown.
    presented_.clear();
    Task<bool> early = controller_->requestOnboarding();
    early.cancel();
    auto earlyOutcome = start(early);
    finish(earlyOutcome);
    EXPECT_EQ(earlyOutcome->value, false);
    EXPECT_TRUE(presented_.empty());
}

TEST_F(LegalControllerTest, WhenNoPageTakesTheFlowTheWindowShowsTheRequestInstead) {
    presentInPage(/*taken=*/false);
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    ASSERT_NE(controller_->reader(), nullptr);
    EXPECT_TRUE(flow().is_null()) << "the unseen flow was dropped";
    // One entry only: the payload was offered and refused, and no end is announced for a flow that
    // the page did not take.
    EXPECT_EQ(presented_.size(), 1u);
    confirmReader();
    finish(outcome);
    EXPECT_EQ(outcome->value, true);
}

// The commands' argument rules

TEST_F(LegalControllerTest, CommandArgumentsMustHaveTheirTypesAndBooleansDefaultToFalse) {
    presentInPage();
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    const std::string id = flowID();
    const std::string digest = test::sha256Hex("Terms of use.\nUse it well.\n");
    // Runs one call and requires the argument error with its fixed sentence. This error type
    // differs from `VellLegalError`, which separates a badly formed request from one the flow
    // turns down.
    const auto invalid = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const NativeParityError& error) {
            EXPECT_EQ(error.errorCase(), NativeParityErrorCase::invalidArguments);
            EXPECT_STREQ(error.what(), "Quendle received an invalid request.");
        }
    };
    using namespace VellLegalBridgeCommands;
    invalid([&] { review(*controller_, json::object()); });
    // The key is a number here although its value would name a real document: types are not
    // converted.
    invalid([&] { review(*controller_, {{"id", id}, {"key", 0}, {"sha256", digest}}); });
    invalid([&] { review(*controller_, {{"id", id}, {"key", "0"}}); });
    invalid([&] { complete(*controller_, {{"agree", true}}); });
    invalid([&] { cancel(*controller_, {{"id", "not-a-uuid"}}); });
    invalid([&] { cancel(*controller_, {{"id", 5}}); });
    invalid([&] { cancel(*controller_, json::object()); });
    EXPECT_EQ(flowStatus(*controller_), flow());
    EXPECT_EQ(review(*controller_, {{"id", id}, {"key", "0"}, {"sha256", digest}}), true);
    EXPECT_EQ(review(*controller_, {{"id", id}, {"key", "1"}, {"sha256", flow()["documents"][1]["sha256"]}}),
              true);
    // "true" as text and 1 are not Booleans: both flags count as false.
    EXPECT_THROW(complete(*controller_, {{"id", id}, {"agree", "true"}, {"adult", 1}}), VellLegalError);
    // Both documents are reviewed by now, so the absent flags alone cause this failure.
    EXPECT_THROW(complete(*controller_, {{"id", id}}), VellLegalError);
    EXPECT_EQ(status(*controller_), false);
    EXPECT_EQ(complete(*controller_, {{"id", id}, {"agree", true}, {"adult", true}}), true);
    finish(outcome);
    EXPECT_EQ(status(*controller_), true);
    EXPECT_EQ(flowStatus(*controller_), nullptr);
    // A flow that has ended: cancel still answers true.
    EXPECT_EQ(cancel(*controller_, {{"id", id}}), true);
    // A well-formed id in lower case names the same flow.
    auto next = start(controller_->requestCleanup(false));
    waitShown();
    std::string lower = flowID();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The command accepts the lower-case id because it is parsed as a UUID before it is compared,
    // unlike the text comparison that `reviewInApp` makes.
    EXPECT_EQ(cancel(*controller_, {{"id", lower}}), true);
    finish(next);
    EXPECT_EQ(next->value, false);
}

// Saving a copy

TEST_F(LegalControllerTest, SavingNeedsAnActiveWindowAndWritesTheChosenFileAtomically) {
    presentInPage();
    auto outcome = start(controller_->requestOnboarding());
    waitShown();
    const std::string id = flowID();
    // `activeWindow_` is still null, so there is no window to attach the file dialog to and the
    // save fails before a chooser is opened.
    auto noWindow = start(VellLegalBridgeCommands::save(controller_, {{"id", id}, {"key", "0"}}));
    finish(noWindow);
    EXPECT_EQ(noWindow->error, std::string(VellLegalError::unavailable().what()));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    activeWindow_ = GTK_WINDOW(window);
    // Onboarding has the keys "0" and "1", so "7" names no document.
    auto badKey = start(VellLegalBridgeCommands::save(controller_, {{"id", id}, {"key", "7"}}));
    finish(badKey);
    EXPECT_EQ(badKey->error, std::string(VellLegalError::invalidDocument().what()));

    const auto target = fixture_.root() / "saved" / "terms copy.txt";
    std::filesystem::create_directories(target.parent_path());
    // Cancelling comes first on purpose: the target must not exist afterwards, which could not be
    // checked once the accepted pass has written it.
    for (const bool confirm : {false, true}) {
        auto saving = start(VellLegalBridgeCommands::save(controller_, {{"id", id}, {"key", "0"}}));
        ASSERT_TRUE(pumpUntil([&] { return controller_->saveChooser() != nullptr; }));
        GtkWidget* chooser = controller_->saveChooser();
        gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
        EXPECT_STREQ(proposed, "vell-terms.txt");
        g_free(proposed);
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(window));
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), target.parent_path().c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), target.filename().c_str());
        // The chooser loads its folder asynchronously, so its file name can be null or outdated
        // for a while. Responding before it matches the target could save somewhere else.
        ASSERT_TRUE(pumpUntil([&] {
            gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
            const bool ready = chosen && target == chosen;
            g_free(chosen);
            return ready;
        }));
        gtk_dialog_response(GTK_DIALOG(chooser), confirm ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        finish(saving);
        // Both passes answer true, so a cancelled dialog is not reported as an error.
        EXPECT_EQ(saving->value, json(true));
        EXPECT_EQ(controller_->saveChooser(), nullptr);
        EXPECT_EQ(std::filesystem::exists(target), confirm);
    }
    EXPECT_EQ(test::readFile(target), "Terms of use.\nUse it well.\n");
    EXPECT_FALSE(flow().is_null()) << "saving leaves the flow waiting";
    controller_->cancelInApp(std::nullopt);
    finish(outcome);
    gtk_widget_destroy(window);
}

} // namespace
} // namespace vell
