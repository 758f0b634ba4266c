#pragma once

#include "Base/Async/Continuation.hpp"
#include "Base/Async/Task.hpp"
#include "Base/VellError.hpp"
#include "Page/NativeParityBridgeHost.hpp"
#include "Support/GtkDisplay.hpp"
#include "VellNative/NativeTestSupport.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cairo.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vell::test {

namespace fs = std::filesystem;

// Iterates the default main context until `done` holds; false after a wide timeout.
inline bool pumpUntil(const std::function<bool()>& done,
                      std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline void pumpFor(std::chrono::milliseconds span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < deadline)
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The outcome of an async function run in the page: its value as JSON text, or the error's message.
struct PageCall {
    std::optional<std::string> json;
    std::optional<std::string> error;
};

// Runs `body` as the body of an async function in the page and waits for the promise it returns.
inline PageCall callInPage(GtkWidget* widget, const std::string& body) {
    struct Pending {
        bool done = false;
        PageCall call;
    };
    auto pending = std::make_shared<Pending>();
    auto* holder = new std::shared_ptr<Pending>(pending);
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(widget), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> state(static_cast<std::shared_ptr<Pending>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            Pending& p = **state;
            if (error) {
                p.call.error = error->message;
                g_error_free(error);
            } else if (value) {
                if (char* json = jsc_value_to_json(value, 0)) {
                    p.call.json = json;
                    g_free(json);
                }
                g_object_unref(value);
            }
            p.done = true;
        },
        holder);
    if (!pumpUntil([&] { return pending->done; })) ADD_FAILURE() << "the page did not answer: " << body;
    return pending->call;
}

// With VELL_PAGE_SNAPSHOTS naming a folder, saves the whole page (or with `region` the part in
// view) as <folder>/<name>.png, for a person to look at what the page showed; without it does
// nothing.
inline void savePageSnapshot(GtkWidget* widget, const std::string& name,
                             WebKitSnapshotRegion region = WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT) {
    const char* folder = std::getenv("VELL_PAGE_SNAPSHOTS");
    if (!folder || !*folder) return;
    pumpFor(std::chrono::milliseconds(300)); // the last change laid out and painted
    struct Pending {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    };
    auto pending = std::make_shared<Pending>();
    auto* holder = new std::shared_ptr<Pending>(pending);
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(widget), region, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Pending>> state(static_cast<std::shared_ptr<Pending>*>(data));
            (**state).surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            (**state).done = true;
        },
        holder);
    if (!pumpUntil([&] { return pending->done; }, std::chrono::seconds(30)) || !pending->surface) {
        ADD_FAILURE() << "no snapshot of the page for " << name;
        return;
    }
    fs::create_directories(folder);
    cairo_surface_write_to_png(pending->surface, (fs::path(folder) / (name + ".png")).c_str());
    cairo_surface_destroy(pending->surface);
}

// Stands in for the application's controller, which is not part of these tests: it records what
// reaches it and answers commands from a fixed script.
//   "echo"    answers {"command": name, "args": arguments}
//   "text"    answers the string "text"
//   "fail"    throws, with a sentence that needs escaping
//   "hold"    waits until the test releases it (release())
//   any other answers null
class ScriptedBridgeHost final : public NativeParityBridgeHost {
  public:
    static constexpr const char* failureText =
        "The \"fail\" command failed: don\u2019t \\ retry\u2028now </script>";

    struct Invocation {
        std::string command;
        nlohmann::json arguments;
    };

    Task<nlohmann::json> invoke(std::string command, nlohmann::json arguments) override {
        invocations.push_back({command, arguments});
        if (command == "fail") throw VellError(failureText);
        if (command == "echo") co_return nlohmann::json{{"command", command}, {"args", arguments}};
        if (command == "text") co_return "text";
        if (command == "hold") {
            Continuation<nlohmann::json> held;
            holds.push_back(held);
            nlohmann::json value = co_await held;
            co_return value;
        }
        co_return nullptr;
    }

    void attach(const std::shared_ptr<NativeParityWebBridge>& bridge) override {
        attached = bridge;
        ++attachments;
    }

    void interfaceDidFinishLoading() override { ++finishedLoads; }

    // Lets the oldest held command answer `value`.
    void release(nlohmann::json value) {
        ASSERT_FALSE(holds.empty());
        Continuation<nlohmann::json> held = holds.front();
        holds.erase(holds.begin());
        held.resume(std::move(value));
    }

    std::vector<Invocation> invocations;
    std::vector<Continuation<nlohmann::json>> holds;
    std::weak_ptr<NativeParityWebBridge> attached;
    int attachments = 0;
    int finishedLoads = 0;
};

} // namespace vell::test

namespace vell::test {

// GTK on the test's X server, with HOME and the XDG folders in a private folder of this process.
// There a recording browser is the default application for https, http and mailto addresses and
// for folders: it appends its argument count and arguments, one a line, to desktopFolder()/opened.
// Called before anything else touches GLib, which reads the XDG folders once.
inline const fs::path& desktopFolder() {
    // Removed when the process exits: its web processes end with it (they do not outlive the
    // connection to it), and the test leaves nothing behind.
    static TemporaryFolder* folder = [] {
        static TemporaryFolder kept;
        TemporaryFolder* made = &kept;
        const fs::path root = made->path();
        for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_CACHE_HOME", "cache"},
                                        {"XDG_STATE_HOME", "state"}}) {
            fs::create_directories(root / sub);
            ::setenv(name, (root / sub).c_str(), 1);
        }
        const fs::path recorder = root / "record-open";
        writeFile(recorder,
                  "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + (root / "opened").string() + "'\n");
        fs::permissions(recorder, fs::perms::owner_all);
        writeFile(root / "data/applications/recording-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Recording Browser\nExec=" + recorder.string() +
                      " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/"
                      "mailto;inode/directory;\n");
        writeFile(root / "config/mimeapps.list", "[Default Applications]\n"
                                                 "x-scheme-handler/https=recording-browser.desktop\n"
                                                 "x-scheme-handler/http=recording-browser.desktop\n"
                                                 "x-scheme-handler/mailto=recording-browser.desktop\n"
                                                 "inode/directory=recording-browser.desktop\n");
        return made;
    }();
    return folder->path();
}

inline void ensureGtk() {
    desktopFolder();
    static const bool ready = openGtkDisplay();
    ASSERT_TRUE(ready) << "no X display: run under scripts/test";
}

} // namespace vell::test
