#pragma once

#include "Base/Async/Continuation.hpp"
#include "Base/Async/Executor.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Uuid.hpp"
#include "Legal/VellLegalReader.hpp"
#include "Legal/VellLegalStore.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace vell {

// Asks the user to accept or acknowledge legal documents before a feature that needs them runs,
// and records the answer in the legal store. Each request is shown either inside the main
// window's page, as an in-app flow that the page answers through the bridge's legal commands, or
// in a native reader window when no page takes it. At most one request is shown at a time; a
// request arriving meanwhile answers false at once, nothing is queued.
//
// A request's answer of false means: declined, closed, another request open, or the documents
// could not be loaded; the caller must not go on with the feature.
//
// Main thread only: every operation, and the tasks it returns, run on the main executor.
// Owned through a shared_ptr: a cancelled waiting request reaches the controller weakly.
class VellLegalController : public std::enable_shared_from_this<VellLegalController> {
  public:
    // Shows a flow's payload in the page (answering whether a page took it), or with none tells
    // the page that the flow ended (the answer is then ignored).
    using Presenter = std::function<bool(const std::optional<nlohmann::json>& payload)>;

    struct Options {
        // The information file's version; none gives "development".
        std::function<std::optional<std::string>()> bundleVersion = defaultBundleVersion;
        // Seconds since 2001-01-01 00:00:00 UTC.
        std::function<double()> now = defaultNow;
        // The application's active window, if any and not a notice or alert: parent of the native
        // windows and of the save chooser of an in-app flow.
        std::function<GtkWindow*()> activeWindow = defaultActiveWindow;
    };

    static std::optional<std::string> defaultBundleVersion();
    static double defaultNow();
    static GtkWindow* defaultActiveWindow();

    // The one controller of the application, over VellLegalStore::bundled() and the default main
    // context; made on first use and never destroyed.
    static const std::shared_ptr<VellLegalController>& shared();

    static std::shared_ptr<VellLegalController> create(VellLegalStore store, Executor& mainExecutor);
    static std::shared_ptr<VellLegalController> create(VellLegalStore store, Executor& mainExecutor,
                                                       Options options);
    ~VellLegalController();
    VellLegalController(const VellLegalController&) = delete;
    VellLegalController& operator=(const VellLegalController&) = delete;

    const VellLegalStore& store() const noexcept { return store_; }

    // Installed by the dictation controller when the main window's page is made.
    Presenter presentInApp;

    // True when the terms and the privacy notice are both current, or were accepted now.
    Task<bool> requestOnboarding();
    // True when the model's attribution notice is current or was acknowledged now; false for an
    // id that names no speech profile.
    Task<bool> requestSpeechNotice(std::string modelID);
    // True when the cleanup agreement is current or was accepted now. `installed`: the writing
    // model is already on the machine.
    Task<bool> requestCleanup(bool installed);
    // The read-only library of every approved document and every recorded copy; ends when it is
    // closed.
    Task<void> showLibrary();
    // Into the open reader's error line, else a modal alert "Legal documents unavailable".
    void showError(const std::string& message);

    // In-app flow operations, called by the bridge's legal commands.

    // The waiting flow's payload, or null.
    nlohmann::json pendingPayload() const;
    // Marks one document of the waiting flow as read. Throws VellLegalError invalidDocument for
    // another flow's id, a key out of range or a digest that is not the document's.
    void reviewInApp(const std::string& id, const std::string& key, const std::string& sha256);
    // Checks and records the waiting flow, ends it and answers its request with true. Throws
    // VellLegalError (or the store's errors) and then leaves the flow as it was.
    bool completeInApp(const std::string& id, bool agree, bool adult);
    // Ends the waiting flow (any flow when `id` is none) and answers its request with false.
    void cancelInApp(const std::optional<Uuid>& id);
    // Lets the user save one document of the waiting flow; ends when the chooser has closed.
    // Throws VellLegalError invalidDocument or unavailable (no active window), or FileError.
    Task<void> saveInApp(std::string id, std::string key);

    // The open native window, else nullptr (for its owner's tests and the error display).
    VellLegalReader* reader() const noexcept { return reader_.get(); }
    // The error alert while it is shown, else nullptr.
    GtkWidget* alert() const noexcept { return alert_; }
    // The save chooser of an in-app flow while it is open, else nullptr.
    GtkWidget* saveChooser() const noexcept { return chooser_; }
    // The version written into acceptance records.
    std::string appVersion() const;

  private:
    struct Passkey {};

  public:
    VellLegalController(Passkey, VellLegalStore store, Executor& mainExecutor, Options options);

  private:
    using Entry = VellLegalStore::Entry;

    struct Request {
        std::vector<VellLegalReader::Step> steps;
        std::vector<Entry> events;
        std::string cancelTitle;
        std::optional<std::string> modelID;
        std::optional<std::string> artifactVersion;
    };

    struct InAppFlow {
        Uuid id;
        std::string mode;
        std::string title;
        std::string message;
        std::string action;
        std::vector<VellLegalCopy> copies;
        std::optional<std::vector<std::string>> labels;
        std::vector<Entry> events;
        std::optional<std::string> modelID;
        std::optional<std::string> artifactVersion;
        Continuation<bool> continuation;
        std::set<std::string> reviewed;

        bool agreementRequired() const;
        bool adultRequired() const;
        nlohmann::json payload() const;
    };

    // The requests' bodies; each task keeps the controller alive until it ends.
    Task<bool> onboarding(std::shared_ptr<VellLegalController> keepAlive);
    Task<bool> speechNotice(std::shared_ptr<VellLegalController> keepAlive, std::string modelID);
    Task<bool> cleanup(std::shared_ptr<VellLegalController> keepAlive, bool installed);
    Task<void> library(std::shared_ptr<VellLegalController> keepAlive);
    Task<void> save(std::shared_ptr<VellLegalController> keepAlive, std::string id, std::string key);
    Task<bool> consent(Request request);
    // Parks `flow` and announces it; none when no page took it (the flow is then dropped).
    std::optional<Continuation<bool>> beginInApp(InAppFlow flow);
    // Waits for a parked flow's answer; a cancelled wait ends that flow.
    Task<bool> waitInApp(Continuation<bool> answer, Uuid id);
    const InAppFlow& checkedFlow(const std::string& id) const;
    std::size_t checkedKey(const InAppFlow& flow, const std::string& key) const;
    void endFlow(bool answer);

    VellLegalStore store_;
    Executor& executor_;
    Options options_;
    std::optional<InAppFlow> flow_;
    std::unique_ptr<VellLegalReader> reader_;
    GtkWidget* alert_ = nullptr;
    GtkWidget* chooser_ = nullptr;
};

} // namespace vell
