// The page's requests on the real controller: its data store over a private data folder, its own
// installers (nothing downloads: no test lets a download start) and legal records.

#include "Cleanup/NativeGrammarCatalog.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellNative/Page/HistoryPayloads/HistoryPayloadsTestSupport.hpp"

namespace vell {
namespace {

using json = nlohmann::json;
using test::pumpUntil;
using Stage = NativeParityController::SessionCoordinator::Stage;

// Taken from the product's own constant, so these tests pin which requests are refused with it and
// not how it is worded.
const std::string kInvalid = NativeParityError::invalidArgumentsText;
const std::string kDiscontinued = "Parakeet Multilingual Beta is discontinued and cannot be downloaded.";

// The argument is the method in upper case, a space and the path the router matched, so an
// expected sentence also shows how both were normalized.
std::string unsupported(const std::string& what) {
    return "Quendle does not support " + what + " in this build.";
}

// What the page would receive: the value, or the rejection's sentence.
struct Reply {
    // value() and error() below each fill one member and leave the other empty. A JSON null answer
    // still counts as a value, because the optional holding it is engaged.
    std::optional<json> value;
    std::optional<std::string> error;
};

Reply value(json v) {
    return {std::move(v), std::nullopt};
}
Reply error(std::string text) {
    return {std::nullopt, std::move(text)};
}

// Both members are compared, so a value fails where a rejection was expected and the other way
// round. EXPECT rather than ASSERT lets a table go on to its next row.
void expectReply(const Reply& got, const Reply& want) {
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.value, want.value);
}

std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

// SetUp writes the history file but does not make the controller. Each test creates it itself,
// which leaves room to write settings first.
class RequestRouterTest : public test::ControllerFixture {
  protected:
    // Three records: "Meeting notes about Café plans 0", "Grocery list 1" and "C++ notes 2".
    void SetUp() override {
        std::vector<TranscriptRecord> records = test::historyFixture(3);
        // The record is rebuilt from a copy of its fields, so everything but the text carries
        // over. The new text gives the query tests a literal "+" to search for.
        TranscriptRecord::Fields fields = records[2].fields();
        fields.text = "C++ notes 2";
        records[2] = TranscriptRecord(std::move(fields));
        // Collected after the replacement and in file order, so ids[0] is the Café record and
        // ids[1] the grocery list.
        ids.clear();
        for (const TranscriptRecord& record : records)
            ids.push_back(record.id());
        test::writeHistoryFile(dataDirectory(), records);
    }

    // Runs the task to its end and folds both ways it can finish into a Reply: result() hands back
    // the value or rethrows what the task threw.
    Reply finish(Task<json> task) {
        // The task is passed as an lvalue and stays owned here, because isDone() and result() are
        // asked of it afterwards.
        spawn(test::processExecutor(), task);
        EXPECT_TRUE(pumpUntil([&] { return task.isDone(); })) << "no answer";
        try {
            return value(task.result());
        } catch (const std::exception& failure) {
            return error(failure.what());
        }
    }
    // Takes the method before the path, while nativeRequest takes the path first. Both are
    // strings, so a swap would still compile.
    Reply request(const std::string& method, const std::string& path, json body = json::object()) {
        return finish(controller->nativeRequest(path, method, std::move(body)));
    }
    // Goes in through the named command with one JSON object, so the reading of path, method and
    // body is tested along with the routing.
    Reply invoke(json arguments) {
        return finish(controller->invoke("native_request", std::move(arguments)));
    }

    // Reads the data store directly instead of asking the history route, so a check on an edit or
    // a delete does not rest on another route being right.
    std::vector<TranscriptRecord> history() { return test::runOnMain(controller->dataStore->history()); }
    std::optional<TranscriptRecord> record(const Uuid& id) {
        // history() returns its own vector, which lives until the loop ends, so the match can be
        // moved out instead of copied.
        for (TranscriptRecord& found : history())
            if (found.id() == id) return std::move(found);
        return std::nullopt;
    }

    std::vector<Uuid> ids;
};

// The method matches in any letter case, but the path must match exactly. The refusal names the
// upper-case method and the path without its query, percent-decoded where that gives valid text.
TEST_F(RequestRouterTest, MethodsAndPathsMatchExactlyAndAnUnmatchedRequestNamesItself) {
    start();
    // Read once after the start. The requests below change nothing, so each accepted one must
    // answer this same payload.
    const json settings = controller->settingsPayload();
    struct Case {
        std::string method;
        std::string path;
        Reply reply;
    };
    // For example, "post" with "/history/stats?x=1" is named as "POST /history/stats", and "%20"
    // comes back as a space. "%FF" is not valid UTF-8 by itself, so that path stays as written.
    const std::vector<Case> cases = {
        {"get", "/settings", value(settings)},
        {"gEt", "/settings", value(settings)},
        {"GET", "/Settings", error(unsupported("GET /Settings"))},
        {"GET", "/settings/", error(unsupported("GET /settings/"))},
        // Only the history list reads a query.
        {"GET", "/settings?model=other&x", value(settings)},
        {"GET", "/settings#top", value(settings)},
        // Without its slash the path joins the base's host name.
        {"GET", "settings", error(unsupported("GET "))},
        {"PATCH", "/settings", error("Quendle does not support PATCH /settings in this build.")},
        {"post", "/history/stats?x=1", error(unsupported("POST /history/stats"))},
        {"GET", "/nowhere%20here", error(unsupported("GET /nowhere here"))},
        // A path that is no URL is matched as written.
        {"GET", "/settings here", error(unsupported("GET /settings here"))},
        {"GET", "/%FF", error(unsupported("GET /%FF"))},
        {"DELETE", "/models/download", error(unsupported("DELETE /models/download"))},
        {"GET", "/models/download/native-high", error(unsupported("GET /models/download/native-high"))},
        {"GET", "/history/" + ids[0].string(), error(unsupported("GET /history/" + ids[0].string()))},
        {"", "/settings", error(unsupported(" /settings"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        expectReply(request(c.method, c.path), c.reply);
    }
}

// The path is the one required argument and must be a string. A missing, null or non-string method
// acts as GET, as the settings in the reply show.
TEST_F(RequestRouterTest, TheCommandReadsPathMethodAndBodyAndRepliesInThePage) {
    start();
    const json settings = controller->settingsPayload();
    struct Case {
        json arguments;
        Reply reply;
    };
    const std::vector<Case> cases = {
        {json::object(), error(kInvalid)},
        {{{"path", 7}, {"method", "GET"}}, error(kInvalid)},
        {{{"path", nullptr}}, error(kInvalid)},
        {{{"path", "/settings"}}, value(settings)},
        {{{"path", "/settings"}, {"method", 5}}, value(settings)},
        {{{"path", "/settings"}, {"method", nullptr}}, value(settings)},
        // A body that is not an object is an empty patch: nothing changes.
        {{{"path", "/settings"}, {"method", "PUT"}, {"body", "autoPaste"}}, value(settings)},
        {{{"path", "/settings"}, {"method", "PUT"}, {"body", json::array({{{"autoPaste", true}}})}},
         value(settings)},
        {{{"path", "/record/start"}, {"method", "post"}, {"body", nullptr}}, value(json::object())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        expectReply(invoke(c.arguments), c.reply);
    }
    // The counterpart of the ignored bodies above: the same route with an object body does change
    // the setting, so those rows do not pass merely because PUT does nothing.
    const Reply changed = invoke({{"path", "/settings"}, {"method", "PUT"}, {"body", {{"autoPaste", true}}}});
    // ASSERT, because the next line dereferences the value. The message is evaluated on failure
    // alone, when the error is the member that is set.
    ASSERT_TRUE(changed.value) << *changed.error;
    EXPECT_EQ((*changed.value)["autoPaste"], true);
    // The reply could come from memory alone, so the settings file is read as well.
    EXPECT_EQ(storedSettings()["autoPaste"], true);
}

// Reads the health, status and preset routes first, then sends download and cancel requests that
// are refused or find nothing to do.
TEST_F(RequestRouterTest, ModelRoutesAnswerStatusesAndCheckTheirIds) {
    // Written before start() so that the controller loads whisper-small as its selection.
    writeSettings({{"selectedQualityID", "whisper-small"}});
    start();
    int onboardingAsked = 0;
    // Counts each request for consent and answers false. The count is checked after the table of
    // download requests.
    controller->requestOnboarding = [&]() -> Task<bool> {
        ++onboardingAsked;
        co_return false;
    };

    const Reply health = request("get", "/health");
    ASSERT_TRUE(health.value) << *health.error;
    // The processor share appears from the second reading on, and it and the memory move.
    json expected = controller->nativeHealth();
    json got = *health.value;
    for (const char* moving : {"cpu_percent", "resident_mb"}) {
        expected.erase(moving);
        got.erase(moving);
    }
    // The route adds two keys to nativeHealth(): the runtime profile and the runtime state checked
    // below. Any further key would break this sum.
    EXPECT_EQ(got.size(), expected.size() + 2);
    for (const auto& [key, entry] : expected.items()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(got[key], entry);
    }
    EXPECT_EQ((*health.value)["speech_runtime_profile"], "whisper-small");
    EXPECT_EQ((*health.value)["speech_runtime_state"],
              test::runOnMain(controller->speechRuntimeState("whisper-small")));

    Reply status = request("GET", "/models/status");
    ASSERT_TRUE(status.value) << *status.error;
    // One entry for the selected speech model, followed by one for each grammar model in the
    // catalog.
    ASSERT_EQ(status.value->size(), 1 + NativeGrammarCatalog::models().size());
    // The expected entry is the controller's own status plus two runtime fields. The state is
    // copied from the reply, so it is checked for being text but not for a particular value.
    json selected = controller->nativeModelStatus();
    selected["runtime_profile"] = "whisper-small";
    EXPECT_EQ((*status.value)[0].value("runtime_profile", ""), "whisper-small");
    ASSERT_TRUE((*status.value)[0]["runtime_state"].is_string());
    selected["runtime_state"] = (*status.value)[0]["runtime_state"];
    EXPECT_EQ((*status.value)[0], selected);
    EXPECT_EQ((*status.value)[1]["kind"], "grammar");

    Reply speech = request("GET", "/models/speech-status");
    ASSERT_TRUE(speech.value) << *speech.error;
    ASSERT_EQ(speech.value->size(), 3u);
    for (const json& entry : *speech.value) {
        SCOPED_TRACE(entry.dump());
        EXPECT_TRUE(entry["runtime_state"].is_string());
    }
    EXPECT_EQ((*speech.value)[2]["id"], "whisper-small");
    EXPECT_EQ((*speech.value)[2]["selected"], true);

    // The single preset names native-high and is active although the stored selection is
    // whisper-small.
    expectReply(request("GET", "/models/presets"),
                value(json::array({{{"id", "high"},
                                    {"label", "High quality"},
                                    {"detail", "For careful local dictation."},
                                    {"model", "native-high"},
                                    {"measured", "Local processing on this computer"},
                                    {"active", true},
                                    {"downloaded", false}}})));
    EXPECT_FALSE(controller->pendingSpeechPreparation);
    // "accepted" confirms the request and does not promise that a preparation starts.
    expectReply(request("POST", "/models/prepare"), value({{"accepted", true}}));
    // The request reached the scheduler, which drops it at once: the selected model is not installed.
    EXPECT_FALSE(controller->pendingSpeechPreparation);
    EXPECT_FALSE(controller->speechPreparation->task());

    struct Case {
        std::string method;
        std::string path;
        json body;
        Reply reply;
    };
    // A missing, numeric or merely similar id is refused alike, since "native-hi" is no prefix
    // match for "native-high". The discontinued model has its own sentence. Cancelling answers
    // true even though no download is running.
    const std::vector<Case> cases = {
        {"POST", "/models/download", json::object(), error(kInvalid)},
        {"POST", "/models/download", {{"model_id", 3}}, error(kInvalid)},
        {"POST", "/models/download", {{"model_id", "native-hi"}}, error(kInvalid)},
        {"POST", "/models/download", {{"model_id", "parakeet-tdt-0.6b-v3"}}, error(kDiscontinued)},
        {"DELETE", "/models/download/", json::object(), error(kInvalid)},
        {"DELETE", "/models/download/nothing", json::object(), error(kInvalid)},
        {"DELETE", "/models/download/whisper-small", json::object(), value({{"cancelled", true}})},
        // The encoded hyphen is decoded before the id is read: the selected quality's download.
        {"DELETE", "/models/download/native%2Dhigh", json::object(), value({{"cancelled", true}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body.dump());
        expectReply(request(c.method, c.path, c.body), c.reply);
    }
    EXPECT_EQ(onboardingAsked, 0) << "the discontinued model asks for no consent";
    EXPECT_TRUE(logRecords("model_download_requested").empty());
    // The refused ids leave no record, and the two accepted cancels leave one between them, under
    // whisper-small.
    const auto cancelled = logRecords("model_download_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["fields"], (json{{"model", "whisper-small"}}));
}

TEST_F(RequestRouterTest, RecordRoutesAndDevicesAnswerWithoutStartingAnything) {
    start();
    for (const std::string path : {"/record/prepare", "/record/start", "/record/stop"}) {
        SCOPED_TRACE(path);
        expectReply(request("POST", path), value(json::object()));
    }
    // Gives anything a route might have queued time to run. Checked straight after the reply, the
    // stage could still be idle just before a recording began.
    test::pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(controller->sessionCoordinator().stage(), Stage::idle);
    EXPECT_FALSE(controller->toggling);
    EXPECT_TRUE(logRecords("recording_requested").empty());
    expectReply(request("GET", "/devices"), value(controller->inputDevicesPayload()));
}

// Covers search, paging, the statistics payloads and the limits on a request for application
// icons.
TEST_F(RequestRouterTest, HistoryRoutesReadTheQueryAndCheckIconNames) {
    start();
    const Reply all = request("GET", "/history");
    ASSERT_TRUE(all.value) << *all.error;
    EXPECT_EQ((*all.value)["total"], 3);

    // "total" counts the matches before paging and "items" those on the returned page:
    // limit=2&offset=2 over three records gives 3 and 1. "q=a%26limit%3D1" searches for the text
    // "a&limit=1" and finds nothing; decoded before splitting, it would become a search for "a"
    // with a limit. "limit" without a value sets no limit.
    struct Query {
        std::string path;
        std::int64_t total;
        std::size_t items;
    };
    // "+" is no space in a query; an encoded "&" and "=" stay inside the value.
    const std::vector<Query> queries = {
        {"/history?q=C++", 1, 1},
        {"/history?q=C%2B%2B", 1, 1},
        {"/history?q=Grocery%20list&limit=1", 1, 1},
        {"/history?q=Grocery+list", 0, 0},
        {"/history?limit=2", 3, 2},
        {"/history?limit=2&offset=2", 3, 1},
        {"/history?q=a%26limit%3D1", 0, 0},
        {"/history?limit", 3, 3},
    };
    for (const Query& query : queries) {
        SCOPED_TRACE(query.path);
        const Reply reply = request("get", query.path);
        ASSERT_TRUE(reply.value) << *reply.error;
        EXPECT_EQ((*reply.value)["total"], query.total);
        EXPECT_EQ((*reply.value)["items"].size(), query.items);
    }

    // The expected body is encoded from the store's own summary, so the route has to pass it on
    // unchanged.
    const HistorySummary summary = test::runOnMain(controller->dataStore->historySummary());
    expectReply(request("GET", "/history/stats"),
                value(NativeParityHistoryPayloads::encodedHistoryPayload(summary)));
    const Reply insights = request("GET", "/history/insights");
    ASSERT_TRUE(insights.value) << *insights.error;
    EXPECT_TRUE(insights.value->contains("summary"));

    // One name more than the 24 a request may hold. None is expected to have an icon, so the
    // accepted request answers an empty object.
    std::vector<std::string> names;
    for (int i = 0; i < 25; ++i)
        names.push_back("No Such Application " + std::to_string(i));
    const std::vector<std::string> first24(names.begin(), names.begin() + 24);
    struct Icons {
        json body;
        Reply reply;
    };
    // The list is refused as a whole: one element that is not text, or a 25th name, rejects the
    // request instead of being skipped. An empty list is valid, a missing one is not.
    const std::vector<Icons> icons = {
        {{{"applications", first24}}, value({{"icons", json::object()}})},
        {{{"applications", json::array()}}, value({{"icons", json::object()}})},
        {{{"applications", names}}, error(kInvalid)},
        {{{"applications", {"Mail", 3}}}, error(kInvalid)},
        {{{"applications", "Mail"}}, error(kInvalid)},
        {json::object(), error(kInvalid)},
    };
    for (const Icons& c : icons) {
        SCOPED_TRACE(c.body.dump().substr(0, 80));
        expectReply(request("POST", "/history/application-icons", c.body), c.reply);
    }
}

// Each refused edit must leave the first record's text as it was. The accepted edits come last
// because they change it.
TEST_F(RequestRouterTest, EditsAreCheckedBeforeTheStoreIsTouched) {
    start();
    const std::string id = ids[0].string();
    std::string lower = id;
    // The cast matters because std::tolower is undefined for a negative char.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string original = record(ids[0])->text();
    // 20,000 characters of "e" with a combining acute: 40,000 code points.
    const std::string longest = repeated("e\u0301", 20'000);
    struct Case {
        std::string path;
        json body;
        bool accepted;
    };
    // An id must be a bare UUID of a stored record: "stats", a trailing "x", surrounding braces
    // and an unknown UUID all give the same refusal. A transcript must be text that is not blank,
    // with the ideographic space U+3000 counting as blank, and 20,001 characters is one too many.
    const std::vector<Case> refused = {
        {"/history/stats", {{"transcript", "text"}}, false},
        {"/history/", {{"transcript", "text"}}, false},
        {"/history/" + id + "x", {{"transcript", "text"}}, false},
        {"/history/{" + id + "}", {{"transcript", "text"}}, false},
        {"/history/" + Uuid::random().string(), {{"transcript", "text"}}, false},
        {"/history/" + id, json::object(), false},
        {"/history/" + id, {{"transcript", 5}}, false},
        {"/history/" + id, {{"transcript", " \n\t\u3000 "}}, false},
        {"/history/" + id, {{"transcript", longest + "e\u0301"}}, false},
    };
    for (const Case& c : refused) {
        // The longest transcript takes 60,000 bytes, so the trace shows just its beginning.
        SCOPED_TRACE(c.path + " " + c.body.dump().substr(0, 60));
        expectReply(request("PUT", c.path, c.body), error(kInvalid));
        EXPECT_EQ(record(ids[0])->text(), original);
    }

    // Counted after trimming, in user-perceived characters; the id in either letter case.
    Reply edited = request("PUT", "/history/" + lower, {{"transcript", "\n  " + longest + " \r\n"}});
    ASSERT_TRUE(edited.value) << *edited.error;
    std::optional<TranscriptRecord> changed = record(ids[0]);
    ASSERT_TRUE(changed);
    // The surrounding whitespace is gone and nothing of the 20,000 characters was cut.
    EXPECT_EQ(changed->text(), longest);
    EXPECT_TRUE(changed->wasManuallyEdited());
    // The reply has to describe the record as it now stands in the store, not the text that was
    // sent.
    EXPECT_EQ(*edited.value, NativeParityHistoryPayloads::historyItemPayload(*changed));

    edited = request("PUT", "/history/" + id, {{"transcript", "  Short note. "}});
    ASSERT_TRUE(edited.value) << *edited.error;
    EXPECT_EQ((*edited.value)["transcript"], "Short note.");
}

// Deleting a well-formed id that is not stored succeeds and removes nothing, while an id that is
// no UUID is refused.
TEST_F(RequestRouterTest, DeletesAnswerAlsoForUnknownRecordsAndClearEmptiesTheHistory) {
    start();
    expectReply(request("DELETE", "/history/" + Uuid::random().string()), value({{"deleted", true}}));
    EXPECT_EQ(history().size(), 3u);
    expectReply(request("DELETE", "/history/not-a-uuid"), error(kInvalid));
    // The trailing slash means a record with an empty id. Treated as "/history", this request
    // would clear everything.
    expectReply(request("DELETE", "/history/"), error(kInvalid));
    expectReply(request("DELETE", "/history/" + ids[1].string()), value({{"deleted", true}}));
    EXPECT_EQ(history().size(), 2u);
    EXPECT_FALSE(record(ids[1]));
    expectReply(request("DELETE", "/history"), value({{"cleared", true}}));
    EXPECT_TRUE(history().empty());
}

TEST_F(RequestRouterTest, RequestsBeforeTheFirstLoadSeeTheStoredSettings) {
    // Both values differ from the defaults, so an answer given before the file was read would
    // show.
    writeSettings({{"autoPaste", true}, {"selectedQualityID", "whisper-small"}});
    NativeParityController::Options given = options();
    // Creates the controller directly instead of through start(), so the request can be made
    // before anything has been pumped.
    controller = NativeParityController::create(test::processExecutor(), SystemTimerService::uptime(),
                                                SystemClock::shared(), std::move(given));
    // Asked at once, before the start-up task has run.
    Task<json> asked = controller->nativeRequest("/settings", "GET", json::object());
    // Pumping here runs the start-up and the request together, and the answer must still hold the
    // values from the file.
    const Reply reply = finish(std::move(asked));
    ASSERT_TRUE(reply.value) << *reply.error;
    EXPECT_EQ((*reply.value)["autoPaste"], true);
    EXPECT_EQ((*reply.value)["selectedQualityID"], "whisper-small");
    // The request may be answered before start-up has finished. Waiting for the load and pumping a
    // little longer gives queued work time to run before the fixture is torn down.
    ASSERT_TRUE(pumpUntil([&] { return controller->settingsLoaded; }));
    test::pumpFor(std::chrono::milliseconds(200));
}

} // namespace
} // namespace vell
