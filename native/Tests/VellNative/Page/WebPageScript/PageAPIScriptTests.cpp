/*
 * Runs the page API script in a bare JavaScriptCore context and checks the contract between page
 * and host. Calls from the page end up in a `posted` array instead of a real message handler, and
 * the tests play the host by calling the resolve, reject and emit globals themselves. Promise
 * callbacks run once a script has finished, so a test triggers work in one `run` and reads what
 * was recorded in the next.
 */
#include "Page/NativeParityWebView.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vell {
namespace {

// The page API script on its own in a bare script engine, with a recording message handler in
// place of the web view's: what the page can rely on without any application behind it.
class PageAPIScriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = jsc_context_new();
        // Must come before the page script, which needs a handler to post to. The JSON round trip
        // stores a copy, so later changes to a message cannot alter what was recorded.
        run("var window = globalThis; window.posted = [];"
            "window.webkit = { messageHandlers: { vell: { postMessage: function (message) {"
            "  posted.push(JSON.parse(JSON.stringify(message))); } } } };"
            "");
        // The names are collected before `before` itself exists as a global, so it is added by
        // hand; otherwise it would count as one the page script defined.
        run("window.before = Object.getOwnPropertyNames(globalThis).concat(['before']);");
        run(NativeParityWebView::pageAPIScript);
    }
    void TearDown() override { g_object_unref(context_); }

    // Evaluates `script` (microtasks included) and answers its value as JSON.
    nlohmann::json run(const std::string& script) {
        JSCValue* value = jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size()));
        // The exception stays on the context until cleared, and would then be blamed on the next
        // script as well.
        if (JSCException* exception = jsc_context_get_exception(context_)) {
            ADD_FAILURE() << jsc_exception_get_message(exception) << " in: " << script;
            jsc_context_clear_exception(context_);
        }
        // Stays null when the value has no JSON form, such as undefined.
        nlohmann::json result;
        if (char* json = jsc_value_to_json(value, 0)) {
            result = nlohmann::json::parse(json);
            g_free(json);
        }
        g_object_unref(value);
        return result;
    }

    JSCContext* context_ = nullptr;
};

TEST_F(PageAPIScriptTest, DefinesExactlyFourGlobals) {
    EXPECT_EQ(run("Object.getOwnPropertyNames(globalThis).filter(n => !before.includes(n)).sort()"),
              nlohmann::json::parse(R"(["__VELL_NATIVE_EMIT", "__VELL_NATIVE_REJECT", "__VELL_NATIVE_RESOLVE",
                                       "__VELL_NATIVE__"])"));
    EXPECT_EQ(run("Object.keys(__VELL_NATIVE__).sort()"), nlohmann::json::parse(R"(["invoke", "listen"])"));
}

TEST_F(PageAPIScriptTest, InvokePostsNumberedRequestsAndSettlesOnlyPendingOnes) {
    run("window.settled = [];"
        "function note(name) { return [v => settled.push([name, 'resolved', v]),"
        "  e => settled.push([name, 'rejected', e instanceof Error, e.message])]; }"
        "__VELL_NATIVE__.invoke('first', { a: [1, 'x'] }).then(...note('first'));"
        "__VELL_NATIVE__.invoke('second').then(...note('second'));"
        "__VELL_NATIVE__.invoke('third', null).then(...note('third'));");
    // Omitted arguments arrive as an empty object, while an explicit null is kept.
    EXPECT_EQ(run("posted"), nlohmann::json::parse(R"([
        {"id": 1, "command": "first", "args": {"a": [1, "x"]}},
        {"id": 2, "command": "second", "args": {}},
        {"id": 3, "command": "third", "args": null}])"));

    // Request 2 is answered before request 1, so `settled` follows the order of the answers, not
    // of the calls.
    run("__VELL_NATIVE_RESOLVE(2, { ok: true });"
        "__VELL_NATIVE_REJECT(1, 'It went wrong.');"
        "__VELL_NATIVE_RESOLVE(1, 'too late');" // settled already
        "__VELL_NATIVE_REJECT(2, 'too late');"
        "__VELL_NATIVE_RESOLVE(42, 'unknown');"
        "__VELL_NATIVE_REJECT('3', 'a string is not the id 3');");
    EXPECT_EQ(run("settled"), nlohmann::json::parse(R"([
        ["second", "resolved", {"ok": true}],
        ["first", "rejected", true, "It went wrong."]])"));

    // Request 3 can still resolve, which shows that the string id '3' did not use it up.
    run("__VELL_NATIVE_RESOLVE(3, null);");
    EXPECT_EQ(run("settled.length"), 3);
    EXPECT_EQ(run("__VELL_NATIVE__.invoke('fourth'); posted[3].id"), 4);
}

TEST_F(PageAPIScriptTest, ListenersGetEachEventOnceAsPayloadObjectsUntilTheyUnsubscribe) {
    // `a` is registered twice for 'ping' but must run once per event.
    run("window.got = [];"
        "function a() { got.push(['a', arguments.length, arguments[0]]); }"
        "function b() { got.push(['b', arguments.length, arguments[0]]); }"
        "__VELL_NATIVE__.listen('ping', a);"
        "__VELL_NATIVE__.listen('ping', a);"
        "__VELL_NATIVE__.listen('ping', b).then(off => { window.offB = off; });"
        "__VELL_NATIVE__.listen('other', b);");
    EXPECT_EQ(run("typeof offB"), "function");

    run("__VELL_NATIVE_EMIT('ping', { n: 1 }); __VELL_NATIVE_EMIT('silent', 2); __VELL_NATIVE_EMIT('other', "
        "null);");
    EXPECT_EQ(run("got"), nlohmann::json::parse(R"([
        ["a", 1, {"payload": {"n": 1}}],
        ["b", 1, {"payload": {"n": 1}}],
        ["b", 1, {"payload": null}]])"));

    // The second `offB()` must do nothing, and `b` stays subscribed to 'other'.
    run("got = []; offB(); offB(); __VELL_NATIVE_EMIT('ping', 'again'); __VELL_NATIVE_EMIT('other', 3);");
    EXPECT_EQ(run("got"),
              nlohmann::json::parse(R"([["a", 1, {"payload": "again"}], ["b", 1, {"payload": 3}]])"));

    // A listener that unsubscribes a later one during an event keeps it from that very event.
    run("got = []; __VELL_NATIVE__.listen('pong', function first() { offLater(); got.push('first'); })"
        "  .then(() => __VELL_NATIVE__.listen('pong', a)).then(off => { window.offLater = off; });");
    // Needs its own `run`, because `offLater` is only set once the promise chain above has
    // settled.
    run("__VELL_NATIVE_EMIT('pong', 0);");
    EXPECT_EQ(run("got"), nlohmann::json::parse(R"(["first"])"));
}

TEST_F(PageAPIScriptTest, ScriptIsPlainAscii) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    for (const char c : NativeParityWebView::pageAPIScript)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80);
}

} // namespace
} // namespace vell
