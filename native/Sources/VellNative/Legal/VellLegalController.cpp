/*
 * Obtains the user's consent to legal documents, records it, and shows or saves the documents.
 * Each request first asks the store whether a valid record exists; if not, it describes its steps
 * and events to consent, which shows them as an in-app flow on the page or, when no page takes it,
 * in a native reader window. The page then reviews, completes or cancels the flow by id, and that
 * answer resumes the waiting coroutine. The flow and the reader are shared by all requests, so
 * only one is open at a time, and acceptance is recorded before a request is answered with true.
 */
#include "Legal/VellLegalController.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Base/AtomicFile.hpp"
#include "Base/CancellationError.hpp"
#include "Base/Clock.hpp"
#include "Base/DecimalText.hpp"
#include "Base/ModelHubConfiguration.hpp"
#include "Legal/NativeWindowPresentation.hpp"
#include "Legal/VellLegalError.hpp"
#include "Page/NativeExportFiles.hpp"
#include "Speech/SpeechQualityCatalog.hpp"
#include "VellPlatform/ApplicationInfo/ApplicationInfo.hpp"

#include <gtk/gtk.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace vell {

namespace {

using Event = VellLegalRecord::Event;

// The one speech profile with its own documents and attribution; every other known profile gets
// the Whisper texts.
const std::string kParakeetID(SpeechQualityCatalog::bestQualityProfileID);

bool hasEvent(const std::vector<VellLegalStore::Entry>& events, Event event) {
    return std::any_of(events.begin(), events.end(), [&](const auto& entry) { return entry.event == event; });
}

// The owner part of "owner/name".
std::string repositoryOwner(std::string_view repository) {
    // Without a slash, find returns npos and the whole string is the owner; "a/b" gives "a".
    return std::string(repository.substr(0, repository.find('/')));
}

std::string privacyMessage() {
    const auto hub = ModelHubConfiguration::builtIn();
    return "Speech and cleanup run locally. Quendle goes online only to download models from " +
           std::string(hub.hubHost) +
           " and to check for software updates. Acknowledging this notice is not consent to optional "
           "processing.";
}

std::string speechAttribution(const std::string& modelID) {
    const auto hub = ModelHubConfiguration::builtIn();
    if (modelID == kParakeetID)
        return "This model is NVIDIA Parakeet v2, converted for on-device use by " +
               std::string(hub.parakeetAccount) + ". License: CC BY 4.0.";
    return "This model is OpenAI Whisper, converted for on-device use by " +
           repositoryOwner(hub.whisperRepository) +
           ". Model/conversion: MIT; supporting tokenizer/configuration: Apache 2.0.";
}

// A stored date in the user's locale and time zone, medium date style, no time.
std::string mediumDate(double recordedAt) {
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
    // ICU can fail to build a format; the label then simply carries no date.
    if (!format) return {};
    icu::UnicodeString text;
    // Stored times count from the reference date. Adding its Unix seconds undoes the subtraction
    // in defaultNow, and ICU wants milliseconds, hence the factor 1000.
    format->format((recordedAt + kReferenceDateUnixSeconds) * 1000.0, text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Waits on its own stop source, which nobody cancels: the flow's answer comes only from its end.
Task<bool> awaitAnswer(Continuation<bool> answer) {
    bool value = co_await answer;
    co_return value;
}

} // namespace

std::optional<std::string> VellLegalController::defaultBundleVersion() {
    return ApplicationInfo::main().version;
}

double VellLegalController::defaultNow() {
    return wallNow() - kReferenceDateUnixSeconds;
}

GtkWindow* VellLegalController::defaultActiveWindow() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* active = nullptr;
    // Never one of our notices or alerts: it may go at any moment, the terms are not part of it,
    // and KWin 5.27 spins in its tool-window update, taking every global shortcut with it, when a
    // modal window is transient for the "still running" notice.
    for (GList* item = windows; item && !active; item = item->next)
        if (gtk_window_is_active(GTK_WINDOW(item->data)) && !GTK_IS_DIALOG(item->data))
            active = GTK_WINDOW(item->data);
    // The list belongs to the caller but the windows in it do not, so only the list is freed. The
    // result is null when no ordinary window of ours is active: dialogs then open without a
    // parent, and save refuses.
    g_list_free(windows);
    return active;
}

const std::shared_ptr<VellLegalController>& VellLegalController::shared() {
    // Both objects are allocated once and never deleted, so the executor outlives the controller
    // that uses it and neither is torn down during static destruction at exit.
    static auto* executor = new MainExecutor();
    static auto* controller =
        new std::shared_ptr<VellLegalController>(create(VellLegalStore::bundled(), *executor));
    return *controller;
}

std::shared_ptr<VellLegalController> VellLegalController::create(VellLegalStore store,
                                                                 Executor& mainExecutor) {
    return create(std::move(store), mainExecutor, Options{});
}

std::shared_ptr<VellLegalController> VellLegalController::create(VellLegalStore store, Executor& mainExecutor,
                                                                 Options options) {
    // Requests call shared_from_this, which works only on an object already owned by a shared_ptr;
    // creating it here guarantees that.
    return std::make_shared<VellLegalController>(Passkey{}, std::move(store), mainExecutor,
                                                 std::move(options));
}

VellLegalController::VellLegalController(Passkey, VellLegalStore store, Executor& mainExecutor,
                                         Options options)
    : store_(std::move(store)), executor_(mainExecutor), options_(std::move(options)) {}

VellLegalController::~VellLegalController() {
    // Nobody can answer a waiting request any more.
    if (flow_) flow_->continuation.resume(false);
    if (chooser_) gtk_widget_destroy(chooser_);
    if (alert_) {
        // The weak pointer is detached first, so destroying the dialog no longer writes to this
        // member.
        g_object_remove_weak_pointer(G_OBJECT(alert_), reinterpret_cast<gpointer*>(&alert_));
        gtk_widget_destroy(alert_);
    }
}

std::string VellLegalController::appVersion() const {
    // A missing callback, a missing version and an empty version all end up as "development", so a
    // record never carries an empty version.
    if (options_.bundleVersion)
        if (auto version = options_.bundleVersion(); version && !version->empty()) return *version;
    return "development";
}

// Requests

Task<bool> VellLegalController::requestOnboarding() {
    // The shared pointer is copied into the coroutine's frame although the parameter has no name
    // there. It keeps the controller alive until the request ends, which consent and waitInApp
    // rely on, since they use this without holding a reference themselves.
    return onboarding(shared_from_this());
}

Task<bool> VellLegalController::requestSpeechNotice(std::string modelID) {
    return speechNotice(shared_from_this(), std::move(modelID));
}

Task<bool> VellLegalController::requestCleanup(bool installed) {
    return cleanup(shared_from_this(), installed);
}

Task<void> VellLegalController::showLibrary() {
    return library(shared_from_this());
}

Task<void> VellLegalController::saveInApp(std::string id, std::string key) {
    return save(shared_from_this(), std::move(id), std::move(key));
}

Task<bool> VellLegalController::onboarding(std::shared_ptr<VellLegalController>) {
    if (store_.onboardingAccepted()) co_return true;
    Request request;
    const std::vector<std::string> terms{std::string(VellLegalStore::termsID)};
    const std::vector<std::string> privacy{std::string(VellLegalStore::privacyID)};
    // The two documents are checked separately, and a check that throws leaves its flag false, so
    // the user is asked again instead of being let through. If only the privacy notice is out of
    // date, for example, the request holds one step and one event, and the terms are not asked for
    // or recorded again.
    bool termsCurrent = false;
    bool privacyCurrent = false;
    try {
        termsCurrent = store_.isCurrent(Event::termsAccepted, terms);
    } catch (const std::exception&) {
    }
    try {
        privacyCurrent = store_.isCurrent(Event::privacyAcknowledged, privacy);
    } catch (const std::exception&) {
    }
    if (!termsCurrent) {
        request.steps.push_back(
            {"Welcome to Quendle", "Review the Terms before continuing.", terms,
             "I agree to the Terms and confirm I am at least 18, legally an adult where I live, "
             "and have capacity to agree.",
             "Agree & Continue", true});
        request.events.push_back({Event::termsAccepted, terms});
    }
    if (!privacyCurrent) {
        request.steps.push_back(
            {"Your privacy", privacyMessage(), privacy, std::nullopt, "Acknowledge & Continue", true});
        request.events.push_back({Event::privacyAcknowledged, privacy});
    }
    request.cancelTitle = "Exit setup";
    bool answer = co_await consent(std::move(request));
    co_return answer;
}

Task<bool> VellLegalController::speechNotice(std::shared_ptr<VellLegalController>, std::string modelID) {
    const auto profile = SpeechQualityCatalog::profile(modelID);
    // An id the catalog doesn't know is answered with false, without showing anything.
    if (!profile) co_return false;
    const std::vector<std::string> documents = modelID == kParakeetID
                                                   ? std::vector<std::string>{"parakeet-v2-notice", "cc-by-4"}
                                                   : std::vector<std::string>{"whisper-notices"};
    bool current = false;
    try {
        // The check names the model and its artifact revision, the same two values that are put in
        // the request below and recorded with the event. A failing check counts as not shown yet.
        current = store_.isCurrent(Event::speechNoticeShown, documents, modelID, profile->artifactRevision);
    } catch (const std::exception&) {
    }
    if (current) co_return true;
    Request request;
    request.steps.push_back(
        {modelID == kParakeetID ? "High quality — model information" : "Whisper — model information",
         speechAttribution(modelID) +
             "\nModels process speech locally after installation. Downloads use the internet. "
             "These are attribution notices, not a separate restrictive agreement.",
         documents, std::nullopt, "Download", false});
    request.events.push_back({Event::speechNoticeShown, documents});
    request.cancelTitle = "Cancel";
    request.modelID = modelID;
    request.artifactVersion = profile->artifactRevision;
    bool answer = co_await consent(std::move(request));
    co_return answer;
}

Task<bool> VellLegalController::cleanup(std::shared_ptr<VellLegalController>, bool installed) {
    if (store_.cleanupAccepted()) co_return true;
    Request request;
    request.steps.push_back(
        {"Enable Light Cleanup",
         "Gemma runs locally and has separate terms and use restrictions. Review all three documents. Not "
         "now "
         "leaves ordinary dictation available.",
         {"vell-cleanup", "gemma-terms", "gemma-prohibited-use"},
         "I agree to the Light Cleanup Agreement, Gemma Terms and prohibited-use restrictions.",
         installed ? "Agree & Enable" : "Agree & Download",
         true});
    // The step above lists its documents literally while the event takes its ids from the store's
    // list. Keep the two in agreement, or the event would name documents other than those the user
    // was shown.
    request.events.push_back(
        {Event::cleanupAccepted,
         std::vector<std::string>(VellLegalStore::cleanupIDs.begin(), VellLegalStore::cleanupIDs.end())});
    request.cancelTitle = "Not now";
    bool answer = co_await consent(std::move(request));
    co_return answer;
}

// Everything up to the flow or window being stored runs in one turn of the main loop, so two
// requests can never both pass the checks.
Task<bool> VellLegalController::consent(Request request) {
    // A second request is neither queued nor joined to the first: it gets false at once, which its
    // caller can't tell from a refusal.
    if (reader_ || flow_) co_return false;
    if (request.steps.empty()) co_return false;
    // Collects each document once, in the order of first appearance, since steps may share
    // documents.
    std::vector<std::string> ids;
    for (const auto& step : request.steps)
        for (const auto& id : step.ids)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    std::vector<VellLegalCopy> copies;
    try {
        // All texts are loaded before anything is shown. If one can't be had, the user sees an
        // error and the request counts as declined.
        copies = store_.copies(ids);
    } catch (const std::exception& error) {
        showError(error.what());
        co_return false;
    }

    if (presentInApp) {
        InAppFlow flow;
        // The mode is derived from the events, with cleanup tested first, then speech, and
        // onboarding as the rest. It matters beyond the page's looks: completeInApp demands that
        // the documents were reviewed in the onboarding and cleanup modes only.
        if (hasEvent(request.events, Event::cleanupAccepted)) {
            flow.mode = "cleanup";
            flow.title = "A little polish, on your computer";
            flow.message =
                "Light Cleanup uses Gemma locally and has separate usage restrictions. It is optional; "
                "declining leaves dictation available.";
        } else if (hasEvent(request.events, Event::speechNoticeShown)) {
            flow.mode = "speech";
            flow.title = request.steps.front().title;
            flow.message = request.steps.front().message;
        } else {
            flow.mode = "onboarding";
            flow.title = "Before you start";
            flow.message = "Review the Terms and Privacy notice below.";
        }
        // The page shows all onboarding steps at once, so one button must stand for them. With
        // both steps, or the terms alone, it reads "Agree & Continue"; with the privacy step
        // alone, "Acknowledge & Continue". The other modes have a single step and use its own
        // button text.
        if (flow.mode == "onboarding")
            flow.action = hasEvent(request.events, Event::termsAccepted) ? "Agree & Continue"
                                                                         : "Acknowledge & Continue";
        else
            flow.action = request.steps.back().action;
        flow.copies = copies;
        flow.events = request.events;
        flow.modelID = request.modelID;
        flow.artifactVersion = request.artifactVersion;
        std::stop_token token = co_await currentStopToken();
        // A request cancelled by now ends before the page hears of it.
        if (token.stop_requested()) co_return false;
        flow.id = Uuid::random();
        // The id is copied because the flow is moved away in the next call, while waitInApp still
        // needs to name it.
        const Uuid id = flow.id;
        if (auto answer = beginInApp(std::move(flow))) {
            bool value = co_await waitInApp(*answer, id);
            co_return value;
        }
        // No page took it: the native window below shows the request instead of leaving it
        // parked where nobody sees it.
    }

    // The native window goes through the steps one by one, so the record names every button:
    // "Agree & Continue; Acknowledge & Continue" for a full onboarding.
    std::string action;
    for (const auto& step : request.steps)
        action += (action.empty() ? "" : "; ") + step.action;
    reader_ = std::make_unique<VellLegalReader>(request.steps, std::move(copies), request.cancelTitle,
                                                options_.activeWindow ? options_.activeWindow() : nullptr);
    // Handed to the reader to write the record. It captures its own copies of the request's
    // values, and calls now only when it runs, so the recorded time is that of the commit and not
    // of the window's opening.
    auto commit = [this, events = request.events, action, modelID = request.modelID,
                   artifactVersion = request.artifactVersion] {
        store_.record(events, action, appVersion(), modelID, artifactVersion, options_.now());
    };
    bool accepted = false;
    try {
        bool answer = co_await reader_->run(commit);
        accepted = answer;
    } catch (const CancellationError&) {
        // Cancelling the wait counts as declining; the caller gets false and no exception.
        accepted = false;
    }
    // Frees the single reader slot; until then every other consent request is refused.
    reader_.reset();
    co_return accepted;
}

Task<void> VellLegalController::library(std::shared_ptr<VellLegalController>) {
    // A flow waiting on the page is left alone and the library doesn't open. An open native
    // window, whether library or consent, is brought forward instead of opening a second one.
    if (flow_) co_return;
    if (reader_) {
        NativeWindowPresentation::present(GTK_WIDGET(reader_->window()));
        co_return;
    }
    std::vector<VellLegalCopy> copies;
    std::vector<std::string> labels;
    bool releaseApproved = false;
    try {
        const VellLegalManifest manifest = store_.manifest();
        releaseApproved = manifest.releaseApproved;
        // Only approved documents are listed as current. From here on copies and labels must grow
        // together, because an entry's label is found by its index.
        std::vector<std::string> ids;
        for (const auto& document : manifest.documents)
            if (document.approved) ids.push_back(document.id);
        copies = store_.copies(ids);
        for (const auto& copy : copies)
            labels.push_back(copy.document.title);
        // Recorded copies follow the current ones, one entry per record and document, so the same
        // document may appear several times. The date in the label tells them apart, and no
        // approval check applies to them.
        for (const auto& record : store_.records())
            for (const auto& copy : record.documents) {
                copies.push_back(copy);
                labels.push_back("Recorded: " + copy.document.title + " · " + mediumDate(record.recordedAt));
            }
    } catch (const std::exception& error) {
        showError(error.what());
        co_return;
    }

    if (presentInApp) {
        std::stop_token token = co_await currentStopToken();
        if (token.stop_requested()) co_return;
        InAppFlow flow;
        flow.id = Uuid::random();
        flow.mode = "library";
        flow.title = "Legal & Licenses";
        flow.message =
            "Full documents and recorded copies are available offline. Viewing them does not record "
            "acceptance.";
        flow.action = "Done";
        // The flow gets no events, so completeInApp asks for no agreement and writes no record.
        // The vectors are copied, not moved, because the native window below needs them if no page
        // takes the flow.
        flow.copies = copies;
        flow.labels = labels;
        const Uuid id = flow.id;
        if (auto answer = beginInApp(std::move(flow))) {
            // Done and cancel both just close the library, so the answer has no meaning here.
            bool ignored = co_await waitInApp(*answer, id);
            (void)ignored;
            co_return;
        }
    }

    std::string message =
        "Current documents and recorded copies are available offline. Agreement records are "
        "stored on this computer and are not identity-verified.";
    if (!releaseApproved) message += "\nImplementation review copy. Production release is not approved.";
    reader_ = std::make_unique<VellLegalReader>(VellLegalReader::Library{}, std::move(copies),
                                                std::move(labels), std::move(message),
                                                options_.activeWindow ? options_.activeWindow() : nullptr);
    try {
        bool ignored = co_await reader_->run();
        (void)ignored;
    } catch (const CancellationError&) {
    }
    reader_.reset();
}

void VellLegalController::showError(const std::string& message) {
    // An open reader shows the message itself, which avoids a second modal window competing with
    // it.
    if (reader_) {
        reader_->showError(message);
        return;
    }
    if (alert_) gtk_widget_destroy(alert_); // clears alert_ through the weak pointer
    GtkWindow* parent = options_.activeWindow ? options_.activeWindow() : nullptr;
    alert_ = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", "Legal documents unavailable");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert_), "%s", message.c_str());
    // Resets alert_ to null however the dialog goes: by its button, with its parent window, or
    // replaced by a newer message.
    g_object_add_weak_pointer(G_OBJECT(alert_), reinterpret_cast<gpointer*>(&alert_));
    g_signal_connect(alert_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) {
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    gtk_widget_show(alert_);
}

// In-app flows

bool VellLegalController::InAppFlow::agreementRequired() const {
    // Derived from the events, so the payload sent to the page and the checks in completeInApp
    // follow the same rule. A flow with only the privacy notice needs neither agreement nor the
    // adult confirmation; cleanup needs agreement alone.
    return hasEvent(events, Event::termsAccepted) || hasEvent(events, Event::cleanupAccepted);
}

bool VellLegalController::InAppFlow::adultRequired() const {
    return hasEvent(events, Event::termsAccepted);
}

nlohmann::json VellLegalController::InAppFlow::payload() const {
    nlohmann::json documents = nlohmann::json::array();
    for (std::size_t index = 0; index < copies.size(); ++index) {
        const VellLegalDocument& document = copies[index].document;
        // The key is the position in copies, "0", "1" and so on, because ids can repeat in the
        // library. reviewInApp and save take this key back. Without a label for the position, the
        // title stands in.
        nlohmann::json object = {
            {"key", std::to_string(index)},
            {"id", document.id},
            {"title", document.title},
            {"label", labels && index < labels->size() ? (*labels)[index] : document.title},
            {"version", document.version},
            {"effectiveDate", document.effectiveDate},
            {"sha256", document.sha256},
            {"text", copies[index].text},
        };
        if (document.url) object["url"] = *document.url;
        documents.push_back(std::move(object));
    }
    return {{"id", id.string()},
            {"mode", mode},
            {"title", title},
            {"message", message},
            {"action", action},
            {"agreementRequired", agreementRequired()},
            {"adultRequired", adultRequired()},
            {"documents", std::move(documents)}};
}

// Stores the flow before telling the page, so a page that asks for the pending payload during the
// call already finds it. Returns the continuation to wait on, or nothing if there is no page or it
// declined.
std::optional<Continuation<bool>> VellLegalController::beginInApp(InAppFlow flow) {
    const Uuid id = flow.id;
    Continuation<bool> answer = flow.continuation;
    flow_ = std::move(flow);
    const nlohmann::json payload = flow_->payload();
    const bool shown = presentInApp && presentInApp(payload);
    if (!shown) {
        // The callback may have ended this flow or let another one start, so only a flow with the
        // same id is cleared.
        if (flow_ && flow_->id == id) flow_.reset();
        return std::nullopt;
    }
    return answer;
}

Task<bool> VellLegalController::waitInApp(Continuation<bool> answer, Uuid id) {
    std::stop_token token = co_await currentStopToken();
    // A cancelled request ends its flow on the main executor, so the page hears that it ended.
    std::weak_ptr<VellLegalController> weak = weak_from_this();
    // A stop callback runs on whichever thread requests the stop, or right here if that has
    // already happened, so it only posts to the executor. The weak pointer avoids keeping the
    // controller alive, and the id keeps a late cancel from ending a newer flow.
    Executor* executor = &executor_;
    std::stop_callback onCancel(token, [weak, id, executor] {
        executor->post([weak, id] {
            if (auto controller = weak.lock()) controller->cancelInApp(id);
        });
    });
    // The wait runs as a task of its own, so cancelling the request doesn't break it off. The
    // cancel goes through cancelInApp instead, which clears the flow, tells the page and resumes
    // this wait with false.
    Task<bool> waiting = awaitAnswer(std::move(answer));
    waiting.start(executor_);
    bool value = co_await waiting;
    co_return value;
}

nlohmann::json VellLegalController::pendingPayload() const {
    if (!flow_) return nullptr;
    return flow_->payload();
}

// Refuses commands from a page still showing an earlier flow. The reference points into flow_, so
// it must not be used once the flow has ended or after a suspension.
const VellLegalController::InAppFlow& VellLegalController::checkedFlow(const std::string& id) const {
    if (!flow_ || flow_->id.string() != id) throw VellLegalError::invalidDocument();
    return *flow_;
}

std::size_t VellLegalController::checkedKey(const InAppFlow& flow, const std::string& key) const {
    const auto index = parseSignedDecimal(key);
    // The sign is tested before the cast, as a negative number would turn into a huge unsigned
    // one. With two copies, "1" gives 1, while "2" and "-1" throw.
    if (!index || *index < 0 || static_cast<unsigned long long>(*index) >= flow.copies.size())
        throw VellLegalError::invalidDocument();
    return static_cast<std::size_t>(*index);
}

void VellLegalController::reviewInApp(const std::string& id, const std::string& key,
                                      const std::string& sha256) {
    const InAppFlow& flow = checkedFlow(id);
    const std::size_t index = checkedKey(flow, key);
    // The page's hash is compared with one computed from the text the flow holds, so a document
    // counts as reviewed only if the page names that exact text.
    if (VellLegalStore::hash(flow.copies[index].text) != sha256) throw VellLegalError::invalidDocument();
    flow_->reviewed.insert(key);
}

// Every check throws before anything changes, so the flow stays open and the page can try again.
// The record is written before the flow ends: if writing fails, the request is still waiting and
// hasn't been told yes.
bool VellLegalController::completeInApp(const std::string& id, bool agree, bool adult) {
    const InAppFlow& flow = checkedFlow(id);
    if (flow.mode == "onboarding" || flow.mode == "cleanup")
        for (std::size_t index = 0; index < flow.copies.size(); ++index)
            if (!flow.reviewed.contains(std::to_string(index))) throw VellLegalError::unavailable();
    if (flow.agreementRequired() && !agree) throw VellLegalError::unavailable();
    if (flow.adultRequired() && !adult) throw VellLegalError::unavailable();
    if (!flow.events.empty()) {
        std::vector<std::string> ids;
        for (const auto& copy : flow.copies)
            ids.push_back(copy.document.id);
        // The documents are loaded again and compared with the copies shown. If they changed while
        // the flow was open, nothing is recorded.
        if (store_.copies(ids) != flow.copies) throw VellLegalError::invalidDocument();
        store_.record(flow.events, flow.action, appVersion(), flow.modelID, flow.artifactVersion,
                      options_.now());
    }
    // Clears flow_, so the flow reference above is dangling from here on.
    endFlow(true);
    return true;
}

void VellLegalController::cancelInApp(const std::optional<Uuid>& id) {
    if (!flow_) return;
    // Without an id, whichever flow is open gets cancelled. An id that doesn't match is ignored,
    // so a late cancel can't hit a newer flow.
    if (id && *id != flow_->id) return;
    endFlow(false);
}

void VellLegalController::endFlow(bool answer) {
    // Needs an open flow. The continuation is copied out because the reset destroys the flow
    // holding it. The slot is emptied and the page told before the request resumes, so the resumed
    // code finds no flow in its way and may start another.
    Continuation<bool> continuation = flow_->continuation;
    flow_.reset();
    if (presentInApp) presentInApp(std::nullopt);
    continuation.resume(answer);
}

Task<void> VellLegalController::save(std::shared_ptr<VellLegalController>, std::string id, std::string key) {
    const InAppFlow& flow = checkedFlow(id);
    const std::size_t index = checkedKey(flow, key);
    GtkWindow* window = options_.activeWindow ? options_.activeWindow() : nullptr;
    // The chooser needs a parent window, and only one chooser may be open at a time.
    if (!window || chooser_) throw VellLegalError::unavailable();
    // The text as the flow holds it now; the flow may end while the chooser is open.
    const std::string text = flow.copies[index].text;
    const std::string filename = flow.copies[index].document.filename;

    Continuation<std::optional<std::string>> chosen;
    chooser_ = gtk_file_chooser_dialog_new("Save a copy…", window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                           GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(chooser_), TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser_), TRUE);
    // GTK would start in the working folder, which for a copy started from a terminal is anywhere.
    if (const auto folder = NativeExportFiles::savingFolder())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser_), folder->c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser_), filename.c_str());
    // Sets chooser_ back to null when the dialog is destroyed, which is what allows the next save.
    g_object_add_weak_pointer(G_OBJECT(chooser_), reinterpret_cast<gpointer*>(&chooser_));
    // The signal handler needs a continuation that outlives this scope. The heap copy is freed by
    // the notifier below, which GLib runs once when the handler is disconnected, at the latest
    // with the dialog.
    auto* held = new Continuation<std::optional<std::string>>(chosen);
    g_signal_connect_data(
        chooser_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
            auto& answer = *static_cast<Continuation<std::optional<std::string>>*>(data);
            std::optional<std::string> path;
            if (response == GTK_RESPONSE_ACCEPT)
                if (gchar* filename = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                    path = filename;
                    g_free(filename);
                }
            // The answer must come before the destroy: destroying the dialog runs the notifier,
            // which resumes with no path, and the choice made here has to be the first answer
            // given.
            answer.resume(std::move(path));
            gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        held,
        +[](gpointer data, GClosure*) {
            auto* answer = static_cast<Continuation<std::optional<std::string>>*>(data);
            answer->resume(std::nullopt); // destroyed without an answer: as if cancelled
            delete answer;
        },
        GConnectFlags(0));
    gtk_widget_show(chooser_);

    std::optional<std::string> path;
    try {
        std::optional<std::string> answer = co_await chosen;
        path = std::move(answer);
    } catch (const CancellationError&) {
        // The dialog would otherwise stay open with nobody waiting for it, and chooser_ would
        // block every later save.
        if (chooser_) gtk_widget_destroy(chooser_);
        throw;
    }
    // No path means the user cancelled, which ends the save normally without writing. Mode 0644
    // lets the owner write and everyone read.
    if (path) AtomicFile::write(*path, text, 0644);
}

} // namespace vell
