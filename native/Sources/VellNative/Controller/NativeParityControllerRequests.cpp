// The page's REST-like requests: a fixed table of routes inside the application, reached through
// the bridge's "native_request" command. Nothing here touches a network.

#include "Controller/NativeParityController.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"
#include "Page/NativeParityRequestInput.hpp"
#include "Store/VellDataStore.hpp"

#include <algorithm>
#include <string_view>

namespace vell {

namespace {

using json = nlohmann::json;
using namespace NativeParityRequestInput;

constexpr std::string_view kDownloadPrefix = "/models/download/";
constexpr std::string_view kHistoryPrefix = "/history/";

} // namespace

// Answers one request by trying the routes from top to bottom; the first match returns and nothing
// after it runs. The path is split into a route and its query items once the settings are loaded,
// so even the health check waits for them. Exact routes are compared whole, while the routes that
// carry an id are tried by prefix with rest(). Bad arguments and unknown routes leave as
// exceptions, not as a JSON answer.
Task<json> NativeParityController::nativeRequest(std::string path, std::string method, json body) {
    // Requests that wait must not outlive the controller under them.
    const std::shared_ptr<NativeParityController> self = shared_from_this();
    NativeParityController& c = *self;
    // A null, array or text body becomes an empty object, so the routes below see missing fields.
    // A download request without a usable body therefore ends in invalidArguments.
    if (!body.is_object()) body = json::object();

    Task<void> loading = c.loadSettingsIfNeeded();
    co_await loading;
    method = NativeParityRequestInput::method(std::move(method));
    auto [route, queryItems] = NativeParityRequestInput::route(path);
    const bool get = method == "GET";
    const bool post = method == "POST";

    // Every await below may come back to a changed controller: state is read after it.
    if (get && route == "/health") {
        json health = c.nativeHealth();
        // The profile is copied before the wait, so the answer names the profile whose state was
        // asked for even if the user picks another one meanwhile.
        const std::string profile = c.settings.selectedQualityID;
        Task<std::string> reading = c.speechRuntimeState(profile);
        std::string state = co_await reading;
        health["speech_runtime_profile"] = profile;
        health["speech_runtime_state"] = std::move(state);
        co_return health;
    }
    if (get && route == "/settings") co_return c.settingsPayload();
    if (method == "PUT" && route == "/settings") {
        Task<json> updating = c.updateSettings(std::move(body));
        co_return co_await updating;
    }
    if (get && route == "/devices") co_return c.inputDevicesPayload();
    if (get && route == "/models/status") {
        json selected = c.nativeModelStatus();
        const std::string profile = c.settings.selectedQualityID;
        Task<std::string> reading = c.speechRuntimeState(profile);
        std::string state = co_await reading;
        selected["runtime_profile"] = profile;
        selected["runtime_state"] = std::move(state);
        // The selected speech model comes first in the list and the grammar models follow it. Only
        // the first entry gets runtime fields here.
        json statuses = json::array({std::move(selected)});
        for (json& status : c.grammarModelStatuses())
            statuses.push_back(std::move(status));
        co_return statuses;
    }
    if (get && route == "/models/speech-status") {
        json statuses = c.speechModelStatuses();
        // The states are read one after another. The loop walks a local list, so a change in the
        // controller during a wait cannot invalidate it. An entry without a text id stays in the
        // answer, only without runtime_state.
        for (json& status : statuses) {
            if (!status.is_object() || !status.contains("id") || !status["id"].is_string()) continue;
            Task<std::string> reading = c.speechRuntimeState(status["id"].get<std::string>());
            std::string state = co_await reading;
            status["runtime_state"] = std::move(state);
        }
        co_return statuses;
    }
    if (post && route == "/models/prepare") {
        // The flag goes up before the scheduler is called. The answer says that the request was
        // taken, not that the model is ready.
        c.pendingSpeechPreparation = true;
        c.scheduleSpeechPreparationIfRequested();
        co_return json{{"accepted", true}};
    }
    if (get && route == "/models/presets") {
        const json live = c.liveDictationStatus();
        // A missing or non-boolean value counts as not downloaded. The type is checked before
        // get<bool>(), which would throw on anything else.
        const auto downloaded = live.find("downloaded");
        co_return json::array({{{"id", "high"},
                                {"label", "High quality"},
                                {"detail", "For careful local dictation."},
                                {"model", "native-high"},
                                {"measured", "Local processing on this computer"},
                                {"active", true},
                                {"downloaded", downloaded != live.end() && downloaded->is_boolean() &&
                                                   downloaded->get<bool>()}}});
    }
    if (post && route == "/models/download") {
        const auto id = body.find("model_id");
        if (id == body.end() || !id->is_string()) throw NativeParityError::invalidArguments();
        Task<json> requesting = c.requestModelDownload(id->get<std::string>());
        co_return co_await requesting;
    }
    // A DELETE that yields no model id here falls through to the history routes further down.
    if (method == "DELETE") {
        if (const std::optional<std::string_view> id = rest(route, kDownloadPrefix))
            co_return c.cancelModelDownload(std::string(*id));
    }
    if (get && route == "/history") {
        Task<json> listing = c.historyPayload(std::move(queryItems));
        co_return co_await listing;
    }
    if (get && route == "/history/stats") {
        Task<HistorySummary> summarising = c.dataStore->historySummary();
        const HistorySummary summary = co_await summarising;
        co_return NativeParityHistoryPayloads::encodedHistoryPayload(summary);
    }
    if (post && route == "/history/application-icons")
        co_return NativeParityHistoryPayloads::historyApplicationIcons(iconNames(body));
    if (get && route == "/history/insights") {
        Task<json> reading = c.historyInsightsPayload();
        co_return co_await reading;
    }
    if (method == "PUT") {
        if (const std::optional<std::string_view> text = rest(route, kHistoryPrefix)) {
            // The id and the new text are both read before the store is touched, so if either
            // throws, nothing has changed.
            const Uuid id = recordID(*text);
            std::string transcript = editedTranscript(body);
            // The text is passed without a move because it is needed again below when the edit
            // goes to a waiting entry.
            Task<std::optional<TranscriptRecord>> updating = c.dataStore->updateTranscript(id, transcript);
            const std::optional<TranscriptRecord> updated = co_await updating;
            // The search has to follow the await: unsavedHistory may grow or shrink during the
            // wait, which would leave an earlier iterator dangling.
            const auto waiting = std::find_if(c.unsavedHistory.begin(), c.unsavedHistory.end(),
                                              [&](const TranscriptRecord& kept) { return kept.id() == id; });
            if (updated) {
                // Written by a save that ended after its time limit: nothing waits any more.
                if (waiting != c.unsavedHistory.end()) c.unsavedHistory.erase(waiting);
                co_return NativeParityHistoryPayloads::historyItemPayload(*updated);
            }
            // Kept back by a failed save: the edit waits with it and is saved with it.
            if (waiting == c.unsavedHistory.end()) throw NativeParityError::invalidArguments();
            *waiting = waiting->edited(std::move(transcript));
            co_return NativeParityHistoryPayloads::unsavedItemPayload(*waiting);
        }
    }
    if (method == "DELETE" && route == "/history") {
        // Entries still waiting to be saved go with the rest.
        c.unsavedHistory.clear();
        Task<void> clearing = c.dataStore->clearHistory();
        co_await clearing;
        co_return json{{"cleared", true}};
    }
    // This stands after the exact "/history" route, which clears everything; here one record is
    // named by the rest of the route.
    if (method == "DELETE") {
        if (const std::optional<std::string_view> text = rest(route, kHistoryPrefix)) {
            const Uuid id = recordID(*text);
            // The store goes first, so if it throws, the waiting entry is still there. The waiting
            // list is then searched afresh, as it may have changed during the wait.
            Task<void> deleting = c.dataStore->deleteTranscript(id);
            co_await deleting;
            // One kept back by a failed save goes from the waiting entries as from the store.
            std::erase_if(c.unsavedHistory, [&](const TranscriptRecord& kept) { return kept.id() == id; });
            co_return json{{"deleted", true}};
        }
    }
    // Recording is driven by the page's commands; these only answer.
    if (post && (route == "/record/prepare" || route == "/record/start" || route == "/record/stop"))
        co_return json::object();
    // Reached for an unknown route and also for a known one with the wrong method, such as POST on
    // "/health".
    throw NativeParityError::unsupportedCommand(method + " " + route);
}

} // namespace vell
