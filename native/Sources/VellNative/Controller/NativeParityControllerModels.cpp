// The speech and writing models: the controller's installers and Whisper engines, the statuses the
// page polls, and the downloads, cancels and removal it asks for.

#include "Controller/NativeParityController.hpp"

#include "Base/CancellationError.hpp"
#include "Cleanup/CleanupResourcePolicy.hpp"
#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Cleanup/NativeGrammarWorkerClient.hpp"
#include "Engines/WhisperSpeechEngine.hpp"
#include "Legal/VellLegalController.hpp"
#include "Models/NativeModelLocation.hpp"
#include "Page/NativeParityError.hpp"
#include "Recognition/NativeRecognitionWorkerClient.hpp"
#include "Speech/SpeechQualityCatalog.hpp"
#include "Store/VellDataStore.hpp"
#include "Support/VellSupportLog.hpp"

#include <cmath>
#include <cstdint>

namespace vell {

namespace {

using json = nlohmann::json;

// Stands for whichever speech quality the settings select: a download or cancel under this ID acts
// on settings.selectedQualityID.
constexpr const char* kSelectedQualityID = "native-high";
// requestModelDownload() refuses this ID with its own text.
constexpr const char* kDiscontinuedID = "parakeet-tdt-0.6b-v3";
constexpr const char* kDownloadBestQualityText = "Download Best Quality to start dictating.";
constexpr const char* kNotReadyText = "This speech quality is still being prepared for local dictation.";
constexpr const char* kDiscontinuedText =
    "Parakeet Multilingual Beta is discontinued and cannot be downloaded.";
constexpr const char* kCleanupDeclinedText =
    "Light Cleanup remains off. Ordinary dictation is still available.";
constexpr const char* kMemoryPressureText =
    "Quendle paused writing cleanup because this computer reports memory pressure. Downloading remains "
    "safe; cleanup will resume when pressure decreases.";

// Truncated toward zero; absent or not finite counts as nothing downloaded.
std::int64_t percent(std::optional<double> fraction) {
    // Tested before the conversion, because turning NaN or infinity into an integer is undefined.
    // With a valid fraction, 0.426 becomes 42.
    if (!fraction || !std::isfinite(*fraction)) return 0;
    return static_cast<std::int64_t>(std::trunc(*fraction * 100));
}

// An ID other than the balanced one gets the smaller figure, so a further Whisper profile of
// another size needs its own branch here.
std::int64_t whisperSizeMB(const std::string& profileID) {
    return profileID == NativeParityController::balancedQualityID ? 1700 : 550;
}

// The three keys every speech-profile status takes from the catalog.
void describeProfile(json& status, const std::string& profileID) {
    // A profile the catalog does not know still gets the three keys, with general wording and an
    // empty language list.
    const std::optional<SpeechModelProfile> profile = SpeechQualityCatalog::profile(profileID);
    status["label"] = profile ? profile->title : "Speech quality";
    status["detail"] = profile ? profile->detail : "Local dictation.";
    status["languages"] = profile ? profile->languageSummary : "";
}

// Serves the Parakeet and the Whisper state alike, since both have a kind field and the same case
// names. The ready case leaves the switch and becomes "done"; installationWord() tests for ready
// beforehand because the live status uses "ready" instead.
template <typename State> const char* speechDownloadWord(const State& state) {
    switch (state.kind) {
    case State::Case::downloading:
        return "downloading";
    case State::Case::failed:
        return "error";
    case State::Case::checking:
        return "checking";
    case State::Case::notInstalled:
        return "idle";
    case State::Case::validating:
        return "validating";
    case State::Case::cancelling:
        return "cancelling";
    case State::Case::ready:
        break;
    }
    return "done";
}

// The installation words of the live status; "not_downloaded" where the profile status says "idle".
template <typename State> const char* installationWord(const State& state) {
    if (state.kind == State::Case::notInstalled) return "not_downloaded";
    if (state.kind == State::Case::ready) return "ready";
    return speechDownloadWord(state);
}

// The percentage for states that carry no share of their own: validation already counts as 100,
// the same as ready, and the others as 0. Callers handle downloading, and for Parakeet also
// failure, before they come here.
template <typename State> std::int64_t fixedPercent(const State& state) {
    return state.kind == State::Case::validating || state.kind == State::Case::ready ? 100 : 0;
}

} // namespace

// --- The installers and engines.

std::shared_ptr<WhisperModelInstaller>
NativeParityController::makeWhisperInstaller(WhisperRuntimeProfile profile) {
    // A factory given in the options replaces both built-in ones. Without it, largeV3Turbo gives
    // the balanced installer and any other profile the fast one.
    if (options_.makeWhisperInstaller) return options_.makeWhisperInstaller(executor_, profile);
    return profile == WhisperRuntimeProfile::largeV3Turbo ? WhisperModelInstaller::makeBalanced(executor_)
                                                          : WhisperModelInstaller::makeFast(executor_);
}

// Made on first use and then kept, so statuses, downloads and the engine share one installer and
// see the same state.
const std::shared_ptr<WhisperModelInstaller>& NativeParityController::balancedInstaller() {
    if (!balancedInstaller_) {
        balancedInstaller_ = makeWhisperInstaller(WhisperRuntimeProfile::largeV3Turbo);
        // The controller owns the installer and the installer owns this callback, so a strong
        // pointer would form a cycle that never frees either. A weak pointer obtained here works
        // only if a shared pointer already owns the controller; inside its constructor it would be
        // empty and no change would be announced.
        balancedInstaller_->onChange = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->notifyObservers();
        };
    }
    return balancedInstaller_;
}

const std::shared_ptr<WhisperModelInstaller>& NativeParityController::fastInstaller() {
    if (!fastInstaller_) {
        fastInstaller_ = makeWhisperInstaller(WhisperRuntimeProfile::small);
        // Weak for the same reason as in balancedInstaller(): once the controller is gone, a late
        // change does nothing.
        fastInstaller_->onChange = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->notifyObservers();
        };
    }
    return fastInstaller_;
}

// Takes the installer from balancedInstaller(), so creating the engine also creates the installer,
// and a download started through the controller changes the state of the installer this engine
// holds.
const std::shared_ptr<WhisperSpeechEngine>& NativeParityController::balancedEngine() {
    if (!balancedEngine_)
        balancedEngine_ = std::make_shared<WhisperSpeechEngine>(
            balancedQualityID, balancedInstaller(), NativeRecognitionWorkerClient::shared(executor_));
    return balancedEngine_;
}

// The counterpart for the fast quality, built on fastInstaller() in the same way.
const std::shared_ptr<WhisperSpeechEngine>& NativeParityController::fastEngine() {
    if (!fastEngine_)
        fastEngine_ = std::make_shared<WhisperSpeechEngine>(fastQualityID, fastInstaller(),
                                                            NativeRecognitionWorkerClient::shared(executor_));
    return fastEngine_;
}

// Null means that the ID is not a Whisper quality, which holds for Best Quality as well as for
// unknown IDs; callers use that to choose their branch. A match creates the installer if it does
// not exist yet.
std::shared_ptr<WhisperModelInstaller>
NativeParityController::whisperInstaller(const std::string& profileID) {
    if (profileID == balancedQualityID) return balancedInstaller();
    if (profileID == fastQualityID) return fastInstaller();
    return nullptr;
}

// Follows the same mapping as whisperInstaller(), so a new Whisper quality has to be added to
// both.
std::shared_ptr<WhisperSpeechEngine> NativeParityController::whisperEngine(const std::string& profileID) {
    if (profileID == balancedQualityID) return balancedEngine();
    if (profileID == fastQualityID) return fastEngine();
    return nullptr;
}

// Builds one installer for each model in the catalog on the first call and returns the kept map
// afterwards.
const std::map<std::string, std::shared_ptr<GrammarModelInstaller>>&
NativeParityController::grammarInstallers() {
    if (!grammarInstallers_) {
        // Filled as a local and moved into the member when complete. If building one installer
        // throws, the member stays empty and the next call starts afresh instead of finding half a
        // map.
        std::map<std::string, std::shared_ptr<GrammarModelInstaller>> made;
        for (const NativeGrammarModel& model : NativeGrammarCatalog::models()) {
            // Operations supplied through the options are used as they come, apart from one gap:
            // if they have no prepareDownload, the agreement gate below fills it.
            GrammarModelInstaller::Operations operations = options_.grammarOperations
                                                               ? options_.grammarOperations(model)
                                                               : GrammarModelInstaller::Operations{};
            // The agreement is the one this controller's consent records.
            if (!operations.prepareDownload)
                operations.prepareDownload = GrammarModelInstaller::cleanupAgreementGate(
                    legalStore(), NativeModelLocation::grammarDirectory());
            // The operations are moved last, after the gate has been filled in.
            made.emplace(model.id, GrammarModelInstaller::create(model, executor_, std::move(operations)));
        }
        grammarInstallers_ = std::move(made);
    }
    return *grammarInstallers_;
}

// --- Statuses.

json NativeParityController::speechStartBlockReason() const {
    // Critical pressure alone blocks speech. Otherwise the value is JSON null, so the key stays
    // present in every status that carries it.
    return currentMemoryPressure() == RuntimeMemoryPressure::critical ? json("critical_memory")
                                                                      : json(nullptr);
}

// A memory figure from the options takes precedence over the machine's own. Whole megabytes are
// kept: 17,179,869,184 bytes give 16384.
std::int64_t NativeParityController::physicalMemoryMB() const {
    if (options_.physicalMemoryBytes)
        return static_cast<std::int64_t>(options_.physicalMemoryBytes() / 1'048'576);
    return CleanupResourcePolicy::physicalMemoryMB();
}

// The progress share counts only while downloading, so a failed Whisper download shows 0 together
// with its message.
json NativeParityController::whisperDictationStatus(const WhisperModelInstaller& installer) {
    using Case = WhisperModelInstaller::State::Case;
    const WhisperModelInstaller::State& state = installer.state();
    json status = {
        {"status", installationWord(state)},
        {"downloaded", state.kind == Case::ready},
        {"download_percent", state.kind == Case::downloading ? percent(state.progress) : fixedPercent(state)},
        {"size_mb", whisperSizeMB(installer.profileID)}};
    if (state.kind == Case::failed) status["message"] = state.message;
    return status;
}

// Describes the installation of the selected quality and nothing about memory pressure, which
// liveDictationStatus() adds. An unfamiliar ID in the settings does not throw; it ends in the
// "not_ready" answer at the bottom.
json NativeParityController::liveDictationInstallationStatus() {
    const std::string& selected = settings.selectedQualityID;
    if (selected == bestQualityID) {
        using Case = ParakeetModelInstaller::State::Case;
        const ParakeetModelInstaller::State& state = bestQualityInstaller->state();
        // A failed Parakeet download keeps its share, so the status still tells how far it came.
        const bool downloadShare = state.kind == Case::downloading || state.kind == Case::failed;
        json status = {{"status", installationWord(state)},
                       {"downloaded", state.kind == Case::ready},
                       {"download_percent", downloadShare ? percent(state.progress) : fixedPercent(state)},
                       {"size_mb", 550}};
        if (state.kind == Case::failed) status["message"] = state.message;
        if (state.kind == Case::notInstalled) status["message"] = kDownloadBestQualityText;
        return status;
    }
    if (const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(selected))
        return whisperDictationStatus(*installer);
    return {{"status", "not_ready"},
            {"downloaded", false},
            {"download_percent", 0},
            {"size_mb", 0},
            {"message", kNotReadyText}};
}

// Gives the message when the selected model is not there and nothing is under way to bring it. An
// empty result does not mean ready: downloading, checking, validating and cancelling also return
// nothing.
std::optional<std::string> NativeParityController::speechModelMissing() {
    const json status = liveDictationInstallationStatus();
    const auto word = status.find("status");
    if (word == status.end() || !word->is_string()) return std::nullopt;
    const std::string& value = word->get_ref<const std::string&>();
    if (value == "not_downloaded" || value == "error" || value == "not_ready")
        return std::string(speechModelMissingText);
    return std::nullopt;
}

// Kept apart from the installation status so that speechModelMissing() can judge the model alone,
// without memory pressure.
json NativeParityController::liveDictationStatus() {
    json status = liveDictationInstallationStatus();
    status["speech_start_block_reason"] = speechStartBlockReason();
    return status;
}

// Presents the selected quality under the fixed ID "native-high" and rewrites the live words as
// download words. Its label stays the same whichever quality is selected; selected_quality_id
// names the real one.
json NativeParityController::nativeModelStatus() {
    const json live = liveDictationStatus();
    // A missing key becomes JSON null, and the type tests below replace it with a default.
    const auto member = [&live](const char* key) {
        const auto found = live.find(key);
        return found == live.end() ? json() : *found;
    };
    const json downloaded = member("downloaded");
    const json size = member("size_mb");
    const json word = member("status");
    const json share = member("download_percent");
    const std::string status = word.is_string() ? word.get<std::string>() : "not_downloaded";
    // "ready" turns into "done". Words not named here, such as "not_downloaded", "checking",
    // "validating" and "not_ready", stay "idle".
    std::string downloadStatus = "idle";
    if (status == "downloading" || status == "cancelling" || status == "error")
        downloadStatus = status;
    else if (status == "ready")
        downloadStatus = "done";
    return {{"id", kSelectedQualityID},
            {"kind", "whisper"},
            {"label", "High quality"},
            {"downloaded", downloaded.is_boolean() ? downloaded.get<bool>() : false},
            {"size_mb", size.is_number_integer() ? size : json(485)},
            {"can_download", true},
            {"download_status", downloadStatus},
            {"download_percent", share.is_number_integer() ? share : json(0)},
            {"selected_quality_id", settings.selectedQualityID},
            {"speech_start_block_reason", speechStartBlockReason()}};
}

// Describes one Parakeet profile whether or not it is selected. It takes the wording from the
// catalog, the download state from the installer and the selected mark from the settings,
// comparing the profile's raw value with the stored ID.
json NativeParityController::speechModelStatus(ParakeetRuntimeProfile profile,
                                               const ParakeetModelInstaller& installer) {
    using Case = ParakeetModelInstaller::State::Case;
    const std::string id(rawValue(profile));
    const ParakeetModelInstaller::State& state = installer.state();
    // As in the live status, a failed download keeps the share it had reached.
    const bool downloadShare = state.kind == Case::downloading || state.kind == Case::failed;
    json status = {{"id", id}, {"kind", "whisper"}};
    describeProfile(status, id);
    status["selected"] = settings.selectedQualityID == id;
    status["downloaded"] = state.kind == Case::ready;
    status["can_download"] = true;
    status["download_status"] = speechDownloadWord(state);
    status["download_percent"] = downloadShare ? percent(state.progress) : fixedPercent(state);
    status["size_mb"] = 550;
    status["speech_start_block_reason"] = speechStartBlockReason();
    status["supports_live_captions"] = true;
    const std::optional<SpeechModelProfile> described = SpeechQualityCatalog::profile(id);
    status["artifact_revision"] = described ? described->artifactRevision : "";
    if (state.kind == Case::failed) status["message"] = state.message;
    return status;
}

// Differs from the Parakeet status in three ways: a failure shows 0 percent, live captions are
// marked unsupported, and there is no artifact revision.
json NativeParityController::whisperSpeechModelStatus(WhisperRuntimeProfile profile,
                                                      const WhisperModelInstaller& installer) {
    using Case = WhisperModelInstaller::State::Case;
    const std::string id(rawValue(profile));
    const WhisperModelInstaller::State& state = installer.state();
    json status = {{"id", id}, {"kind", "whisper"}};
    describeProfile(status, id);
    status["selected"] = settings.selectedQualityID == id;
    status["downloaded"] = state.kind == Case::ready;
    status["can_download"] = true;
    status["download_status"] = speechDownloadWord(state);
    status["download_percent"] =
        state.kind == Case::downloading ? percent(state.progress) : fixedPercent(state);
    status["size_mb"] = whisperSizeMB(id);
    status["speech_start_block_reason"] = speechStartBlockReason();
    status["supports_live_captions"] = false;
    // A failed download says why, as the other models do.
    if (state.kind == Case::failed) status["message"] = state.message;
    return status;
}

// The dereference depends on whisperInstaller() knowing the raw value of every Whisper profile. A
// new profile therefore needs its branch there before it can be requested.
json NativeParityController::cancelledWhisperSpeechModelStatus(WhisperRuntimeProfile profile) {
    json status = whisperSpeechModelStatus(profile, *whisperInstaller(std::string(rawValue(profile))));
    status["cancelled"] = true;
    return status;
}

// The order is fixed: best, balanced, fast. Asking for the list creates both Whisper installers if
// they do not exist yet.
json NativeParityController::speechModelStatuses() {
    return json::array({speechModelStatus(ParakeetRuntimeProfile::bestQuality, *bestQualityInstaller),
                        whisperSpeechModelStatus(WhisperRuntimeProfile::largeV3Turbo, *balancedInstaller()),
                        whisperSpeechModelStatus(WhisperRuntimeProfile::small, *fastInstaller())});
}

// Joins four sources: the installer's state, the cleanup setting, the computer's memory and the
// worker. It is more than a read, because a poll can set off the worker's preparation.
json NativeParityController::grammarModelStatus(const GrammarModelInstaller& installer) {
    using Case = GrammarModelInstaller::State::Case;
    // A copy, so that the keys below describe one moment even if the preparation call changes
    // something.
    const GrammarModelInstaller::State state = installer.state();
    const NativeGrammarModel& model = installer.model();
    const bool cleanupOn = settings.grammarLevel != VellSettings::GrammarLevel::off;
    // A poll after a finished download also warms the cleanup worker when everything else allows.
    if (state.kind() == Case::ready && cleanupOn) scheduleGrammarPreparationIfReady();

    // Too little memory rules the model out on this computer, whereas pressure comes and goes.
    // That is why only the first clears can_download, and why it is named first when both apply.
    const bool enoughMemory = CleanupResourcePolicy::isAllowed(model.id, physicalMemoryMB());
    const bool pressureNormal = currentMemoryPressure() == RuntimeMemoryPressure::normal;
    const char* word = "idle";
    std::int64_t share = 0;
    switch (state.kind()) {
    case Case::downloading:
        word = "downloading";
        share = percent(state.progress());
        break;
    case Case::retrying:
        word = "retrying";
        break;
    // A failed download keeps its share, while retrying and cancelling leave it at 0.
    case Case::failed:
        word = "error";
        share = percent(state.progress());
        break;
    case Case::checking:
    case Case::notInstalled:
        break;
    case Case::cancelling:
        word = "cancelling";
        break;
    case Case::ready:
        word = "done";
        share = 100;
        break;
    }
    // worker_ready needs both a ready worker and this model as the prepared one. A worker that is
    // ready with another writing model gives false here.
    json status = {{"id", model.id},
                   {"kind", "grammar"},
                   {"label", model.label},
                   {"downloaded", state.kind() == Case::ready},
                   {"size_mb", model.sizeMB},
                   {"can_download", enoughMemory},
                   {"availability", !enoughMemory    ? "memory_requirement"
                                    : pressureNormal ? "available"
                                                     : "memory_pressure"},
                   {"download_status", word},
                   {"download_percent", share},
                   {"worker_ready", grammarWorker->isReady() && grammarPreparedModelID == model.id},
                   {"cleanup_enabled", cleanupOn}};
    // A status carries one message, chosen in this order: memory requirement, memory pressure,
    // retry, failure. A download that failed while pressure is high therefore shows the pressure
    // text, though download_status still says "error".
    if (!enoughMemory)
        status["message"] = CleanupResourcePolicy::unavailableMessage(model.id);
    else if (!pressureNormal)
        status["message"] = kMemoryPressureText;
    else if (state.kind() == Case::retrying)
        status["message"] =
            "Download interrupted. Retrying (attempt " + std::to_string(state.attempt()) + " of 3)\u2026";
    else if (state.kind() == Case::failed)
        status["message"] = state.message();
    return status;
}

json NativeParityController::grammarModelStatuses() {
    json statuses = json::array();
    // A copy: building a status may prepare the cleanup worker.
    const auto installers = grammarInstallers();
    // Walks the catalog and not the map, because the map is sorted by ID and the page should get
    // the catalog's order.
    for (const NativeGrammarModel& model : NativeGrammarCatalog::models()) {
        const auto found = installers.find(model.id);
        if (found != installers.end()) statuses.push_back(grammarModelStatus(*found->second));
    }
    return statuses;
}

Task<std::string> NativeParityController::speechRuntimeState(std::string profile) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // The preparation's own state counts only if the profile asked about is both the selected one
    // and the one being prepared. In other cases the worker client answers.
    if (profile == settings.selectedQualityID && speechPreparation->profile() == profile &&
        speechPreparation->state())
        co_return *speechPreparation->state();
    co_return NativeRecognitionWorkerClient::shared(executor_)->runtimeState(profile);
}

// --- Downloads.

Task<bool> NativeParityController::speechConsents(std::string modelID) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // Onboarding comes first, and declining it ends the request before the speech notice is shown.
    // A function set on the controller takes the place of the legal controller's onboarding.
    Task<bool> onboarding = requestOnboarding ? requestOnboarding() : legal_->requestOnboarding();
    if (!co_await onboarding) co_return false;
    // The controller's legal controller keeps itself alive until it answers.
    Task<bool> notice = legal_->requestSpeechNotice(modelID);
    co_return co_await notice;
}

// True means that consent was given and the selection still stood, not that the model has arrived;
// progress shows in the statuses.
Task<bool> NativeParityController::startSelectedSpeechDownload() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // A copy and not a reference, because it is compared with the setting after the wait to notice
    // a change.
    const std::string selected = settings.selectedQualityID;
    Task<bool> consents = speechConsents(selected);
    if (!co_await consents) co_return false;
    // The user may have chosen another quality while a consent window was open.
    if (settings.selectedQualityID != selected) co_return false;
    // Recorded after the consents, so a declined request leaves no entry for a download that never
    // began.
    supportLog_->record("model_download_requested", "notice", {{"model", selected}});
    if (selected == bestQualityID)
        bestQualityInstaller->start();
    else if (const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(selected))
        installer->start();
    co_return true;
}

// Asks a running installation to stop and returns at once. The "cancelling" state shows until the
// installer sets another.
void NativeParityController::cancelSpeechInstallation(const std::string& profileID) {
    if (profileID == bestQualityID) {
        // Without a task there is nothing to end the cancelling state, so the state is left as it
        // is.
        if (!bestQualityInstaller->installTask()) return;
        // The flag and the state are set before cancel(), so the task finds the request already
        // recorded when it reacts.
        bestQualityInstaller->cancellationRequested = true;
        bestQualityInstaller->setState(ParakeetModelInstaller::State::cancelling());
        bestQualityInstaller->installTask()->cancel();
        return;
    }
    const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(profileID);
    // Covers an unknown ID as well as an installer with nothing running; in both cases the call
    // has no effect.
    if (!installer || !installer->task()) return;
    installer->cancellationRequested = true;
    installer->setState(WhisperModelInstaller::State::cancelling());
    installer->task()->cancel();
}

// The log entry is written even if no download is running, as that is tested in the next call.
void NativeParityController::cancelSelectedSpeechDownload() {
    const std::string selected = settings.selectedQualityID;
    supportLog_->record("model_download_cancelled", "notice", {{"model", selected}});
    cancelSpeechInstallation(selected);
}

// Null when a Whisper quality is selected, which sends removeLiveDictation() on to the Whisper
// installers.
std::shared_ptr<ParakeetModelInstaller> NativeParityController::selectedParakeetInstaller() {
    return settings.selectedQualityID == bestQualityID ? bestQualityInstaller : nullptr;
}

// Routes by ID: the selected-quality alias, the discontinued model, Best Quality, a Whisper
// profile, and last a writing model. An ID that matches none throws invalidArguments. Downloads
// are started and not awaited, so the returned status describes their beginning.
Task<json> NativeParityController::requestModelDownload(std::string modelID) {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    if (modelID == kSelectedQualityID) {
        Task<bool> starting = startSelectedSpeechDownload();
        const bool started = co_await starting;
        json status = nativeModelStatus();
        // In this branch "cancelled" is present either way; the other speech branches add it only
        // after a refusal.
        status["cancelled"] = !started;
        co_return status;
    }
    // Tested ahead of the lookups, so the user reads why the model is gone instead of a general
    // argument error.
    if (modelID == kDiscontinuedID) throw NativeParityError::requestFailed(kDiscontinuedText);
    if (modelID == bestQualityID) {
        Task<bool> consents = speechConsents(modelID);
        const bool accepted = co_await consents;
        // A refusal skips the start but still returns the full status, so the page can redraw the
        // model's entry.
        if (accepted) bestQualityInstaller->start();
        json status = speechModelStatus(ParakeetRuntimeProfile::bestQuality, *bestQualityInstaller);
        if (!accepted) status["cancelled"] = true;
        co_return status;
    }
    if (const std::optional<WhisperRuntimeProfile> profile = whisperRuntimeProfileFromRawValue(modelID)) {
        Task<bool> consents = speechConsents(modelID);
        if (!co_await consents) co_return cancelledWhisperSpeechModelStatus(*profile);
        const std::shared_ptr<WhisperModelInstaller> installer = whisperInstaller(modelID);
        installer->start();
        co_return whisperSpeechModelStatus(*profile, *installer);
    }

    const auto& installers = grammarInstallers();
    const auto found = installers.find(modelID);
    if (found == installers.end()) throw NativeParityError::invalidArguments();
    // A shared pointer of its own keeps the installer alive while the consent window is open.
    const std::shared_ptr<GrammarModelInstaller> installer = found->second;
    // Read before the window opens, since the consent request is told whether the model is already
    // installed.
    const bool installed = installer->state().kind() == GrammarModelInstaller::State::Case::ready;
    Task<bool> consent = legal_->requestCleanup(installed);
    if (co_await consent) {
        // Delivered before the start, and into the same folder that the installers' agreement gate
        // was given.
        legalStore().deliverCleanupDocuments(NativeModelLocation::grammarDirectory());
        const NativeGrammarModel& model = installer->model();
        // Checked after the consent and before the start: a computer with too little memory gets
        // the reason as an error, and no download begins.
        if (!CleanupResourcePolicy::isAllowed(model.id, physicalMemoryMB()))
            throw NativeParityError::requestFailed(CleanupResourcePolicy::unavailableMessage(model.id));
        installer->start();
        co_return grammarModelStatus(*installer);
    }
    // Like every settings writer: the change is made and saved under the writers' lock.
    co_await loadSettingsIfNeeded();
    // The guard is held across the save until the throw at the end leaves the coroutine, so
    // another settings writer cannot slip in between the change and its storage.
    AsyncLock::Guard writing = co_await settingsLock.acquire();
    // Declining turns cleanup off even if the model was already installed.
    settings.grammarLevel = VellSettings::GrammarLevel::off;
    Task<VellSettings> saving = dataStore->saveSettings(settings);
    VellSettings stored = co_await saving;
    // The controller adopts what the store returned, so memory and storage hold the same settings.
    settings = std::move(stored);
    // A refused writing model is reported as an error, unlike a refused speech model, which
    // returns a status marked cancelled.
    throw NativeParityError::requestFailed(kCleanupDeclinedText);
}

// Uses the same ID routing as the download request. The speech installers ignore the call when
// nothing is running, so the answer below confirms the request and not that a download was
// stopped.
json NativeParityController::cancelModelDownload(const std::string& modelID) {
    if (modelID == kSelectedQualityID) {
        cancelSelectedSpeechDownload();
    } else if (modelID == bestQualityID || whisperRuntimeProfileFromRawValue(modelID)) {
        cancelSpeechInstallation(modelID);
    } else {
        const auto& installers = grammarInstallers();
        const auto found = installers.find(modelID);
        if (found == installers.end()) throw NativeParityError::invalidArguments();
        found->second->cancel();
    }
    return {{"cancelled", true}};
}

Task<json> NativeParityController::removeLiveDictation() {
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    // No idle worker may keep the model's files open while they are deleted.
    const std::shared_ptr<NativeRecognitionWorkerClient> client =
        NativeRecognitionWorkerClient::shared(executor_);
    // The release is awaited to its end before any file is touched; deleting first could pull the
    // model from under a worker that still has it open.
    Task<void> releasing = client->releaseIdle();
    co_await releasing;
    // The selection is read after the wait, so the quality selected at this moment is the one
    // removed. If its ID belongs to no installer, nothing is deleted.
    if (const std::shared_ptr<ParakeetModelInstaller> installer = selectedParakeetInstaller())
        installer->removeInstalledModel();
    else if (const std::shared_ptr<WhisperModelInstaller> installer =
                 whisperInstaller(settings.selectedQualityID))
        installer->removeInstalledModel();
    // Built after the removal, so the page receives the new state without having to poll for it.
    co_return liveDictationStatus();
}

} // namespace vell
