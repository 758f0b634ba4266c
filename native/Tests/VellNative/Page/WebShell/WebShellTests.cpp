/*
 * Runs a real web view in a GTK window and checks the message path between page script and native
 * code. A fixture test writes its page files to a temporary folder, opens the view and pumps the
 * main loop until the host counts a finished load. Script in the page then calls invoke, the
 * scripted host records the command and answers it, and the reply settles the promise with the
 * same request id; events travel the other way through the bridge's emit. Page and host make
 * progress only while the main context is iterated, so waits pump it instead of blocking. The last
 * two tests need no page.
 */
#include "WebShellTestSupport.hpp"

#include "Base/Async/MainExecutor.hpp"
#include "Page/NativeParityError.hpp"
#include "Page/NativeParityJSON.hpp"
#include "Page/NativeParityPageRequest.hpp"
#include "Page/NativeParityWebBridge.hpp"
#include "Page/NativeParityWebView.hpp"
#include "Session/StandardPath.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace vell {
namespace {

using test::callInPage;
using test::PageCall;
using test::pumpFor;
using test::pumpUntil;
using test::ScriptedBridgeHost;
using json = nlohmann::json;

// A page that keeps a marker, so a test can tell it is still the same document, and has links of
// each kind and a link to another page of the web folder.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<a id="https" href="https://example.com/path?q=1&amp;r=two%20words#frag">https</a>
<a id="http" href="http://example.com/">http</a>
<a id="mailto" href="mailto:someone@example.com">mail</a>
<a id="other" href="other.html">other</a>
<script>window.marker = Math.random();</script>
</body></html>
)";

// Another file of the web folder, which posts as soon as it runs.
constexpr const char* kOtherPage = R"(<!doctype html>
<html><body><script>
window.webkit.messageHandlers.vell.postMessage({ id: 1, command: "fromOther", args: {} });
</script></body></html>
)";

// Gives each test its own host, window and share folder; the view is made only when the test calls
// open or openPage, so the web files can be written first.
class WebShellTest : public ::testing::Test {
  protected:
    // ensureGtk comes first because it points HOME and the XDG folders at a private folder, and
    // GLib reads those only once.
    void SetUp() override {
        test::ensureGtk();
        host_ = std::make_shared<ScriptedBridgeHost>();
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    }

    // Takes things down in dependency order: held commands, then the view, then the window that
    // contained its widget.
    void TearDown() override {
        // Held commands end, so no task is left waiting.
        while (!host_->holds.empty())
            host_->release(nullptr);
        // Lets the resumed commands run to their end while the view is still there to take their
        // replies.
        pumpFor(std::chrono::milliseconds(50));
        view_.reset();
        gtk_widget_destroy(window_);
        pumpFor(std::chrono::milliseconds(50));
    }

    // A subfolder of the temporary folder, so a test can delete and rebuild it between cases
    // without removing the temporary folder itself.
    std::filesystem::path share() const { return share_.path() / "share"; }

    void writeWeb(const std::string& name, const std::string& text) {
        test::writeFile(share() / "web" / name, text);
    }

    // Creates the view without waiting for any load. An empty resourceFolder is the case of an
    // application without resources. The window can contain a single child, so a test that opens a
    // second view must first take the old widget out.
    void open(std::optional<std::filesystem::path> resourceFolder) {
        NativeParityWebView::Options options;
        options.resourceFolder = std::move(resourceFolder);
        // The callback captures this and writes to logged_, so the view must not outlive the
        // fixture's members.
        options.logError = [this](const std::string& line) { logged_.push_back(line); };
        view_ = std::make_unique<NativeParityWebView>(host_, executor_, std::move(options));
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
    }

    // Opens the share folder and waits for the first finished load.
    void openPage() {
        open(share());
        ASSERT_TRUE(pumpUntil([&] { return host_->finishedLoads >= 1; }))
            << "the page never finished loading";
    }

    PageCall page(const std::string& body) { return callInPage(view_->widget(), body); }
    // Fails the test if the script threw or its promise was rejected, then still returns a value.
    // A result without JSON text, such as undefined, becomes null, so scripts run only for their
    // effect end in "return null".
    json pageValue(const std::string& body) {
        const PageCall call = page(body);
        EXPECT_FALSE(call.error) << *call.error;
        return call.json ? json::parse(*call.json) : json();
    }
    // Reads the bridge through the view, so it needs a live view_; after a reset, go through the
    // host's attached pointer instead.
    std::shared_ptr<NativeParityWebBridge> bridge() const { return view_->coordinator().bridge; }

    // Waits until the host has run a command of that name.
    bool waitForCommand(const std::string& command) {
        // Searches the whole record, so a name that already ran earlier in the test satisfies the
        // wait at once. To wait for a repeat of a command, compare the number of invocations
        // instead.
        return pumpUntil([&] {
            for (const auto& invocation : host_->invocations)
                if (invocation.command == command) return true;
            return false;
        });
    }

    std::vector<std::string> commands() const {
        std::vector<std::string> names;
        for (const auto& invocation : host_->invocations)
            names.push_back(invocation.command);
        return names;
    }

    MainExecutor executor_;
    test::TemporaryFolder share_;
    std::shared_ptr<ScriptedBridgeHost> host_;
    std::vector<std::string> logged_;
    GtkWidget* window_ = nullptr;
    // Declared last and so destroyed first, before the log, the host, the folder and the executor
    // it was given.
    std::unique_ptr<NativeParityWebView> view_;
};

TEST_F(WebShellTest, CommandsResolveWithTheirValueOrRejectWithTheErrorsSentence) {
    writeWeb("index.html", kPage);
    openPage();
    EXPECT_EQ(host_->attachments, 1);
    EXPECT_EQ(host_->attached.lock(), bridge());
    EXPECT_EQ(view_->webView()->currentURL(), StandardPath::fileURL((share() / "web/index.html").string()));

    const json out = pageValue(R"(
        const api = window.__VELL_NATIVE__;
        const out = {};
        out.echo = await api.invoke("echo", { list: [1, "two", null, 2.5], nested: { ok: true }, text: "\u00e9\u2028" });
        out.noArguments = await api.invoke("echo");
        out.text = await api.invoke("text");
        out.nothing = await api.invoke("nothing");
        try {
            await api.invoke("fail");
            out.fail = "resolved";
        } catch (error) {
            out.fail = { isError: error instanceof Error, message: error.message };
        }
        return out;
    )");
    EXPECT_EQ(out["echo"], json::parse(R"({"command": "echo", "args":
        {"list": [1, "two", null, 2.5], "nested": {"ok": true}, "text": "\u00e9\u2028"}})"));
    // Calling invoke with no arguments reaches the host as an empty object, not as null.
    EXPECT_EQ(out["noArguments"], json::parse(R"({"command": "echo", "args": {}})"));
    EXPECT_EQ(out["text"], "text");
    EXPECT_EQ(out["nothing"], nullptr);
    // The failure text contains quotes, a backslash, U+2028 and a closing script tag, so equality
    // here shows that the message crosses into the page unaltered.
    EXPECT_EQ(out["fail"], (json{{"isError", true}, {"message", ScriptedBridgeHost::failureText}}));
}

TEST_F(WebShellTest, EachMessageRunsOnItsOwnAndRepliesFindTheirRequestsInAnyOrder) {
    writeWeb("index.html", kPage);
    openPage();
    // The first command stays held in the host while the second is answered. The promise kept in
    // window.held is the one returned by then, so awaiting it later also guarantees that its entry
    // has been pushed to order.
    EXPECT_EQ(pageValue(R"(
        window.order = [];
        const api = window.__VELL_NATIVE__;
        window.held = api.invoke("hold").then(value => order.push(["hold", value]));
        const second = await api.invoke("echo", { n: 2 });
        order.push(["echo", second.args.n]);
        return order;
    )"),
              json::parse(R"([["echo", 2]])"));
    // The host saw the commands in the order they were sent, although the answers come back in the
    // opposite order.
    EXPECT_EQ(commands(), (std::vector<std::string>{"hold", "echo"}));

    host_->release(json{{"late", true}});
    EXPECT_EQ(pageValue("await window.held; return window.order;"),
              json::parse(R"([["echo", 2], ["hold", {"late": true}]])"));
}

TEST_F(WebShellTest, MessagesOfTheWrongShapeAreDroppedAndOddArgumentsBecomeEmpty) {
    writeWeb("index.html", kPage);
    openPage();
    struct Case {
        const char* body;              // posted as it is
        std::optional<json> arguments; // what the command receives; none: dropped
    };
    // An id must be a whole number: -3 and 2 ** 53 pass, while 7.5, the string "7", true and 2 **
    // 63, one more than a signed 64-bit integer can hold, are dropped. Arguments that are not an
    // object do not cause a drop; the command runs with an empty object.
    const std::vector<Case> cases = {
        {R"({ id: 7, command: "c", args: { a: [1, { b: null }] } })",
         json::parse(R"({"a": [1, {"b": null}]})")},
        {R"({ id: -3, command: "c" })", json::object()},
        {R"({ id: 2 ** 53, command: "c", args: [1, 2] })", json::object()},
        {R"({ id: 11, command: "c", args: null })", json::object()},
        {R"({ id: 12, command: "c", args: "text" })", json::object()},
        {R"({ id: 13, command: "c", args: 5 })", json::object()},
        {R"({ id: "7", command: "c" })", std::nullopt},
        {R"({ id: 7.5, command: "c" })", std::nullopt},
        {R"({ id: true, command: "c" })", std::nullopt},
        {R"({ id: null, command: "c" })", std::nullopt},
        {R"({ id: 2 ** 63, command: "c" })", std::nullopt},
        {R"({ command: "c" })", std::nullopt},
        {R"({ id: 1 })", std::nullopt},
        {R"({ id: 1, command: 5 })", std::nullopt},
        {R"({ id: 1, command: null })", std::nullopt},
        {R"("c")", std::nullopt},
        {R"([1, "c", {}])", std::nullopt},
        {R"(undefined)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    // Each case posts under its own command name; a last plain request marks the end. That
    // request is the page's first, id 1: a case run under id 1 would answer it before it ran.
    std::string script = "const post = body => window.webkit.messageHandlers.vell.postMessage(body);\n";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string body = cases[i].body;
        const auto at = body.find("\"c\"");
        // Replaces the three characters "c", quotes included, so case 1 posts { id: -3, command:
        // "case1" }. Bodies without that text, such as { id: 1 } or undefined, are posted
        // unchanged.
        if (at != std::string::npos) body.replace(at, 3, "\"case" + std::to_string(i) + "\"");
        script += "post(" + body + ");\n";
    }
    script += "return await window.__VELL_NATIVE__.invoke(\"end\");";
    EXPECT_EQ(pageValue(script), nullptr);

    std::map<std::string, json> received;
    // Keyed by command name, which is unique to each case, so no entry overwrites another.
    for (const auto& invocation : host_->invocations)
        received[invocation.command] = invocation.arguments;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto found = received.find("case" + std::to_string(i));
        if (cases[i].arguments) {
            ASSERT_NE(found, received.end()) << cases[i].body << " was dropped";
            EXPECT_EQ(found->second, *cases[i].arguments) << cases[i].body;
        } else {
            EXPECT_EQ(found, received.end()) << cases[i].body << " was run";
        }
    }
    EXPECT_TRUE(received.contains("end"));
}

// A request nested deeper than the bridge reads, or longer than it takes, still settles: rejected
// with the invalid-request sentence, its command never run. Other requests go on as usual.
TEST_F(WebShellTest, ARequestTooDeepOrTooLongToReadIsAnsweredWithAnError) {
    writeWeb("index.html", kPage);
    openPage();
    // The object that settle in the scripts below builds from a rejected promise; a resolved one
    // gives a "value" member instead.
    const json refused = {{"error", NativeParityError::invalidArgumentsText}};
    // Requests 1 to 3 of this page.
    EXPECT_EQ(pageValue(R"(
        const api = window.__VELL_NATIVE__;
        const settle = promise => promise.then(value => ({ value }), error => ({ error: error.message }));
        let deep = {};
        for (let i = 0; i < 1000; ++i) deep = { a: deep };
        let deepList = [];
        for (let i = 0; i < 600; ++i) deepList = [deepList];
        return await Promise.all([settle(api.invoke("deep", { body: deep })),
                                  settle(api.invoke("deepList", deepList)), settle(api.invoke("text"))]);
    )"),
              json::array({refused, refused, {{"value", "text"}}}));
    // Neither nested request reached the host; only the plain one sent beside them ran.
    EXPECT_EQ(commands(), std::vector<std::string>{"text"});

    // Request 4 waits; a body of that id past the length bound, as the page's handler would get
    // it, settles it. (Made here: the page's script takes seconds to post that much.)
    pageValue(R"(
        window.held = window.__VELL_NATIVE__.invoke("hold").then(value => ({ value }), error => ({ error: error.message }));
        return null;
    )");
    // The request must be pending under id 4 before the oversized body arrives, or there would be
    // nothing for the refusal to settle.
    ASSERT_TRUE(waitForCommand("hold"));
    std::string body = R"({"id":4,"command":"long","args":{"text":")";
    // The filler alone is as long as the bound, so the 44 bytes of JSON around it push the body
    // past it.
    body.append(NativeParityPageRequest::maximumBodyBytes, 'x');
    body += R"("}})";
    bridge()->didReceiveScriptMessage(body);
    // The promise is rejected although the host still holds the command; TearDown releases it.
    EXPECT_EQ(pageValue("return await window.held;"), refused);

    // Within the bounds, requests as deep or as long as the page's run.
    EXPECT_EQ(pageValue(R"(
        const api = window.__VELL_NATIVE__;
        let deep = {};
        for (let i = 0; i < 500; ++i) deep = { a: deep };
        const long = await api.invoke("text", { text: "x".repeat(1024 * 1024) });
        const nested = await api.invoke("echo", { body: deep });
        return [long, JSON.stringify(nested.args.body).length];
    )"),
              json::array({"text", 500 * 6 + 2}));
    // In order: text, hold, the long text and the nested echo. Index 2 is therefore the request
    // with the 1024 * 1024 character argument, and "long" is absent because it was refused.
    ASSERT_EQ(host_->invocations.size(), 4u);
    EXPECT_EQ(host_->invocations[2].arguments["text"].get_ref<const std::string&>().size(), 1024u * 1024);
}

TEST_F(WebShellTest, EventsReachEachListenerOnceWithThePayloadExactlyOrNull) {
    writeWeb("index.html", kPage);
    openPage();
    const std::string oddName = "odd \"name\" \\ </script>\u2028";
    // Listener a is registered twice for the same event, yet must be called once per event. The
    // odd name is spliced in as an object literal, giving listen({"value":"odd ..."}.value, a), so
    // the JSON escaping also serves as script escaping.
    ASSERT_EQ(pageValue(R"(
        window.got = [];
        const api = window.__VELL_NATIVE__;
        window.a = function () { got.push(["a", arguments.length, arguments[0]]); };
        window.b = function () { got.push(["b", arguments.length, arguments[0]]); };
        await api.listen("evt", a);
        await api.listen("evt", a);
        window.offB = await api.listen("evt", b);
        await api.listen()" +
                        NativeParityJSON::string(oddName) +
                        R"(.value, a);
        return typeof offB;
    )"),
              "function");

    struct Case {
        json payload;
        json arrives;
    };
    const double infinity = std::numeric_limits<double>::infinity();
    // A payload that JSON cannot express arrives as null in its entirety: {"x": [1, infinity]}
    // does not become {"x": [1, null]}. The same holds for bytes that are not UTF-8, in a value or
    // in a key.
    const std::vector<Case> cases = {
        {"quote \" backslash \\ slash / </script><!--", "quote \" backslash \\ slash / </script><!--"},
        {"line\u2028paragraph\u2029end", "line\u2028paragraph\u2029end"},
        {"\u00e9 \u4e2d \U0001F399 \n\t\r\b\f\x01", "\u00e9 \u4e2d \U0001F399 \n\t\r\b\f\x01"},
        {json::parse(R"({"list": [1, -2, 3.25, 1e300, null, true], "map": {"k": "v"}})"),
         json::parse(R"({"list": [1, -2, 3.25, 1e300, null, true], "map": {"k": "v"}})")},
        {nullptr, nullptr},
        {false, false},
        {std::nan(""), nullptr},
        {json{{"x", json::array({1, infinity})}}, nullptr},
        {std::string("bad \xff bytes"), nullptr},
        {json{{std::string("\xfe"), 1}}, nullptr},
    };
    // Nothing is awaited between events, so the comparison below also covers their order.
    for (const Case& c : cases)
        bridge()->emit("evt", c.payload);
    bridge()->emit(oddName, "odd");
    bridge()->emit("nobody listens", 1);

    json expected = json::array();
    for (const Case& c : cases) {
        // Each entry is the listener's name, its argument count and its one argument, an object
        // with the payload. The ten cases give twenty entries, a before b, and the odd name adds
        // one more.
        expected.push_back(json{"a", 1, {{"payload", c.arrives}}});
        expected.push_back(json{"b", 1, {{"payload", c.arrives}}});
    }
    expected.push_back(json{"a", 1, {{"payload", "odd"}}});
    EXPECT_EQ(pageValue("return got;"), expected);

    // offB removes only b; a stays registered and receives the next event.
    pageValue("got = []; offB(); return null;");
    bridge()->emit("evt", 2);
    EXPECT_EQ(pageValue("return got;"), json::parse(R"([["a", 1, {"payload": 2}]])"));
}

TEST_F(WebShellTest, ACommandOutlivingItsWebViewAnswersNowhere) {
    writeWeb("index.html", kPage);
    openPage();
    // The promise is not returned, since awaiting it would block the call until the command is
    // released.
    pageValue(R"(window.__VELL_NATIVE__.invoke("hold"); return null;)");
    ASSERT_TRUE(waitForCommand("hold"));
    view_.reset();
    // The running command keeps the bridge; its reply and later events find no web view.
    const std::shared_ptr<NativeParityWebBridge> bridge = host_->attached.lock();
    ASSERT_NE(bridge, nullptr);
    bridge->emit("evt", 1);
    host_->release("late");
    pumpFor(std::chrono::milliseconds(100));
    // The local pointer must be the last owner; a command still running would keep the count above
    // 1.
    EXPECT_EQ(bridge.use_count(), 1) << "the finished command let its bridge go";
}

TEST_F(WebShellTest, OnlyTheTrustedPageLoadsInAnyFrameSoOnlyItCanPost) {
    writeWeb("index.html", std::string(kPage) + R"(<iframe id="frame" src="other.html"></iframe>)");
    writeWeb("other.html", kOtherPage);
    openPage();
    // The marker is drawn at random when the document loads, so an equal value later means that
    // the page was neither replaced nor reloaded.
    const json marker = pageValue("return window.marker;");

    // The frame stays empty, the page stays where it is whatever asks it to leave.
    EXPECT_EQ(pageValue(R"(return document.getElementById("frame").contentWindow.location.href;)"),
              "about:blank");
    pageValue(R"(window.location.href = "other.html"; return null;)");
    pageValue(R"(document.getElementById("other").click(); return null;)");
    pageValue(R"(window.open("other.html"); return null;)");
    // The same refusal applies to a load requested from the native side, not just to one started
    // by the page.
    view_->webView()->loadURL(StandardPath::fileURL((share() / "web/other.html").string()));
    pumpFor(std::chrono::milliseconds(500));
    EXPECT_EQ(pageValue("return window.marker;"), marker);
    EXPECT_EQ(pageValue(R"(return await window.__VELL_NATIVE__.invoke("end");)"), nullptr);
    // Had other.html run in the frame, a new window or the page itself, its "fromOther" command
    // would be listed here.
    EXPECT_EQ(commands(), std::vector<std::string>{"end"});
    EXPECT_TRUE(logged_.empty()) << logged_.front();
    EXPECT_EQ(host_->finishedLoads, 1);
}

TEST_F(WebShellTest, HttpsLinksOpenInTheDefaultBrowserAndThePageStays) {
    writeWeb("index.html", kPage);
    openPage();
    const json marker = pageValue("return window.marker;");
    const auto opened = test::desktopFolder() / "opened";
    // The desktop folder is shared by the whole process, so a record left by another test would
    // end the wait below too early.
    std::filesystem::remove(opened);

    // The https link is clicked last, so by the time its record appears the other two have already
    // been clicked.
    pageValue(
        R"(for (const id of ["http", "mailto", "https"]) document.getElementById(id).click(); return null;)");
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(opened); }))
        << "the browser was never started";
    pumpFor(std::chrono::milliseconds(500));
    // The recorder appends its argument count and then the arguments, so exactly one start with
    // one address is expected. The page's &amp; has become a plain & and %20 is kept as written.
    EXPECT_EQ(test::readFile(opened), "1\nhttps://example.com/path?q=1&r=two%20words#frag\n");
    EXPECT_EQ(pageValue("return window.marker;"), marker);
    EXPECT_EQ(host_->finishedLoads, 1);
}

TEST_F(WebShellTest, WithoutItsPageTheFailurePageShowsAndFinishesLoadingOnce) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool hasResources;
        std::string reason; // the logged line starts with it
    };
    const std::vector<Case> cases = {
        {"no resource folder", [] {}, false, "The application resource directory is unavailable."},
        {"no index.html", [&] { writeWeb("other.html", kOtherPage); }, true,
         "The bundled Quendle interface is missing."},
        // WebKit would list the folder's files under the trusted address.
        {"index.html a folder", [&] { std::filesystem::create_directories(share() / "web/index.html"); },
         true, "The bundled Quendle interface is missing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(share());
        c.prepare();
        // A new host starts with zero loads and no invocations, so the counts below belong to this
        // case alone.
        host_ = std::make_shared<ScriptedBridgeHost>();
        logged_.clear();
        // Frees the window's single child slot; the old view itself lives until open assigns the
        // new one.
        if (view_) gtk_container_remove(GTK_CONTAINER(window_), view_->widget());
        open(c.hasResources ? std::optional(share()) : std::nullopt);
        ASSERT_TRUE(pumpUntil([&] { return host_->finishedLoads >= 1; }));
        // Leaves time for a second finished load or log line to show up before the exact counts
        // are checked.
        pumpFor(std::chrono::milliseconds(500));
        EXPECT_EQ(host_->finishedLoads, 1);
        ASSERT_EQ(logged_.size(), 1u);
        EXPECT_TRUE(logged_[0].starts_with("Unable to load the bundled interface: " + c.reason))
            << logged_[0];
        EXPECT_EQ(view_->webView()->currentURL(), "about:blank");
        // Checks the text and colours as rendered, and that the page has no scripts or links of
        // its own. The expected value needs the json delimiter because rgb(28, 28, 30) followed by
        // a quote would end an undelimited raw string.
        EXPECT_EQ(pageValue(R"(
            const style = getComputedStyle(document.body);
            return [document.querySelector("h1").textContent, document.querySelector("p").textContent,
                    style.backgroundColor, style.color, document.scripts.length, document.links.length];
        )"),
                  json::parse(R"json(["Quendle couldn’t load its interface",
            "Quit Quendle and open it again. If this keeps happening, rebuild or reinstall the app.",
            "rgb(28, 28, 30)", "rgb(245, 245, 247)", 0, 0])json"));

        // The page script runs here too, but nothing posted from this page reaches the controller.
        pageValue(R"(window.__VELL_NATIVE__.invoke("echo");
                     window.webkit.messageHandlers.vell.postMessage({ id: 1, command: "echo" }); return null;)");
        pumpFor(std::chrono::milliseconds(500));
        EXPECT_TRUE(host_->invocations.empty());
    }
}

TEST_F(WebShellTest, APageThatFailsToLoadGivesTheFailurePageWhoseLoadAloneCounts) {
    writeWeb("index.html", kPage);
    openPage();
    std::filesystem::remove(share() / "web/index.html");
    // The timer lets this script return its answer before the reload discards the document it runs
    // in.
    pageValue("setTimeout(() => location.reload(), 0); return null;");
    ASSERT_TRUE(pumpUntil([&] { return host_->finishedLoads >= 2; }));
    pumpFor(std::chrono::milliseconds(500));
    // One load for the original page and one for the failure page; the failed reload between them
    // adds none.
    EXPECT_EQ(host_->finishedLoads, 2);
    EXPECT_EQ(view_->webView()->currentURL(), "about:blank");
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_TRUE(logged_[0].starts_with("Unable to load the bundled interface: ")) << logged_[0];
    EXPECT_NE(logged_[0].find("No such file"), std::string::npos) << logged_[0];
    EXPECT_EQ(pageValue(R"(return document.querySelector("h1").textContent;)"),
              "Quendle couldn’t load its interface");
}

TEST_F(WebShellTest, AReloadStartsRequestIdsAgainAndFinishesLoadingAgain) {
    writeWeb("index.html", kPage);
    openPage();
    for (const char* answer : {"first load", "second load"}) {
        SCOPED_TRACE(answer);
        // Both passes send "hold", so waitForCommand would return at once on the second; a growing
        // count shows that the new request arrived.
        const std::size_t before = host_->invocations.size();
        pageValue(R"(window.request = window.__VELL_NATIVE__.invoke("hold"); return null;)");
        ASSERT_TRUE(pumpUntil([&] { return host_->invocations.size() > before; }));
        // Answered by id alone: the page's first request of this load is 1.
        bridge()->reply(1, answer, std::nullopt);
        // On the second pass this resolves only if the reloaded page counts from 1 again; if it
        // went on to 2, the reply would match no waiting request.
        EXPECT_EQ(pageValue("return await window.request;"), answer);
        // True only on the first pass, so the page is reloaded once.
        if (host_->finishedLoads == 1) {
            pageValue("setTimeout(() => location.reload(), 0); return null;");
            ASSERT_TRUE(pumpUntil([&] { return host_->finishedLoads == 2; }));
        }
    }
    // A reload keeps the same bridge, and the host is not attached to it again.
    EXPECT_EQ(host_->attachments, 1);
    EXPECT_TRUE(logged_.empty());
}

TEST(NativeParityJSONTest, WrapsEveryValueAsOneMemberObjectOrNull) {
    const double nan = std::nan("");
    // Slashes and U+2028 and U+2029 come out escaped, and object keys are sorted, so "list"
    // precedes "n". One value that cannot be written, at any depth, turns the whole wrapped value
    // into null.
    const std::vector<std::pair<json, std::string>> cases = {
        {true, R"({"value":true})"},
        {nullptr, R"({"value":null})"},
        {"a/b \"c\"", R"({"value":"a\/b \"c\""})"},
        {"\u2028\u2029", R"({"value":"\u2028\u2029"})"},
        {json{{"n", 1.5}, {"list", json::array({1, -2})}}, R"({"value":{"list":[1,-2],"n":1.5}})"},
        {nan, R"({"value":null})"},
        {json::array({1, json{{"deep", -std::numeric_limits<double>::infinity()}}}), R"({"value":null})"},
        {std::string("\xc3"), R"({"value":null})"},
        {json{{std::string("k\xff"), 1}}, R"({"value":null})"},
    };
    // The replace handler is for the failure message: a plain dump throws on the cases with
    // invalid UTF-8.
    for (const auto& [value, text] : cases)
        EXPECT_EQ(NativeParityJSON::string(value), text)
            << value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A null controller is refused at creation with an exception, so no bridge without one comes into
// being.
TEST(NativeParityWebBridgeTest, CannotBeMadeWithoutItsController) {
    MainExecutor executor;
    EXPECT_THROW(NativeParityWebBridge::create(nullptr, executor), std::invalid_argument);
}

} // namespace
} // namespace vell
