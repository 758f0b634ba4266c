#pragma once

#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/Task.hpp"
#include "Legal/VellLegalController.hpp"
#include "LegalTestSupport.hpp"
#include "Support/GtkDisplay.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vell::legaltest {

namespace fs = std::filesystem;
using json = nlohmann::json;

// GTK on the test's X server, with HOME and the XDG folders in a private folder of this process
// (the web view keeps its caches there). Called before anything else touches GLib.
inline void ensureGtk() {
    // Removed when the process exits, with the web processes' caches in it.
    static test::TemporaryFolder* home = [] {
        static test::TemporaryFolder kept;
        test::TemporaryFolder* made = &kept;
        for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"XDG_CACHE_HOME", "cache"},
                                        {"XDG_STATE_HOME", "state"}}) {
            fs::create_directories(made->path() / sub);
            ::setenv(name, (made->path() / sub).c_str(), 1);
        }
        return made;
    }();
    (void)home;
    static const bool ready = test::openGtkDisplay();
    ASSERT_TRUE(ready) << "no X display: run under scripts/test";
}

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

inline GtkWidget* findNamed(GtkWidget* widget, const std::string& name) {
    if (gtk_widget_get_name(widget) == name) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next)
        found = findNamed(GTK_WIDGET(child->data), name);
    g_list_free(children);
    return found;
}

// The outcome of a task run to its end: its value or its error's sentence.
template <typename T> struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::optional<std::string> error;
};

template <typename T> Task<void> collectInto(Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        T value = co_await task;
        outcome->value = std::move(value);
    } catch (const std::exception& error) {
        outcome->error = error.what();
    }
    outcome->done = true;
}

inline Task<void> collectVoid(Task<void> task, std::shared_ptr<Outcome<bool>> outcome) {
    try {
        co_await task;
        outcome->value = true;
    } catch (const std::exception& error) {
        outcome->error = error.what();
    }
    outcome->done = true;
}

// The documents of every request, with short texts that count as read once shown.
inline std::vector<test::FixtureDocument> allDocuments() {
    auto documents = test::standardDocuments();
    documents.push_back({.id = "parakeet-v2-notice", .text = "Parakeet attribution.\n"});
    documents.push_back({.id = "cc-by-4", .text = "Creative Commons Attribution 4.0.\n"});
    documents.push_back({.id = "whisper-notices", .text = "Whisper notices.\n"});
    return documents;
}

inline void replaceIn(std::vector<test::FixtureDocument>& documents,
                      const test::FixtureDocument& replacement) {
    for (auto& document : documents)
        if (document.id == replacement.id) document = replacement;
}

} // namespace vell::legaltest
