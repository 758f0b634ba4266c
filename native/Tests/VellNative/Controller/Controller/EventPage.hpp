#pragma once

// A page in a real web view that records the controller's events it listens to, in the order they
// arrive, as [event, payload] pairs.

#include "Page/NativeParityWebView.hpp"

#include "VellNative/Controller/Controller/ControllerTestSupport.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace vell::test {

class EventPage {
  public:
    // A page of its own: `text` is written as is, in a window titled `title` when one is given.
    struct Html {
        std::string text;
        std::string title;
    };

    // Writes the page into `folder`/share/web and loads it for `controller`; `loaded` tells when
    // the page said it is ready (the controller logs "interface_ready").
    EventPage(const std::shared_ptr<NativeParityController>& controller, const fs::path& folder,
              const std::vector<std::string>& events)
        : EventPage(controller, folder, Html{listeningPage(events), ""}) {}
    EventPage(const std::shared_ptr<NativeParityController>& controller, const fs::path& folder,
              const Html& html) {
        writeFile(folder / "share/web/index.html", html.text);
        NativeParityWebView::Options options;
        options.resourceFolder = folder / "share";
        options.logError = [](const std::string&) {};
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!html.title.empty()) gtk_window_set_title(GTK_WINDOW(window_), html.title.c_str());
        view_ = std::make_unique<NativeParityWebView>(controller, processExecutor(), std::move(options));
        gtk_container_add(GTK_CONTAINER(window_), view_->widget());
        gtk_widget_show_all(window_);
    }
    ~EventPage() {
        view_.reset();
        gtk_widget_destroy(window_);
        pumpFor(std::chrono::milliseconds(50));
    }
    EventPage(const EventPage&) = delete;
    EventPage& operator=(const EventPage&) = delete;

    // Every event so far, in order.
    nlohmann::json received() {
        const PageCall call = callInPage(view_->widget(), "return window.got;");
        EXPECT_FALSE(call.error) << *call.error;
        return call.json ? nlohmann::json::parse(*call.json) : nlohmann::json::array();
    }
    // The payloads of the events named `name`.
    nlohmann::json named(const std::string& name) {
        nlohmann::json found = nlohmann::json::array();
        for (const nlohmann::json& each : received())
            if (each[0] == name) found.push_back(each[1]);
        return found;
    }
    // The names in order, without those in `skipped`.
    std::vector<std::string> names(const std::vector<std::string>& skipped = {}) {
        std::vector<std::string> found;
        for (const nlohmann::json& each : received())
            if (std::find(skipped.begin(), skipped.end(), each[0]) == skipped.end()) found.push_back(each[0]);
        return found;
    }
    void clear() { callInPage(view_->widget(), "window.got = []; return 0;"); }

    // Runs `body` in the page and returns what it returned (null when nothing).
    nlohmann::json call(const std::string& body) {
        const PageCall call = callInPage(view_->widget(), body);
        EXPECT_FALSE(call.error) << *call.error;
        return call.json ? nlohmann::json::parse(*call.json) : nlohmann::json();
    }
    GtkWidget* widget() const { return view_->widget(); }

    // A page that records `events` in window.got.
    static std::string listeningPage(const std::vector<std::string>& events) {
        std::string names;
        for (const std::string& event : events)
            names += (names.empty() ? "\"" : ", \"") + event + "\"";
        return "<!doctype html>\n<html><head><meta charset=\"utf-8\"></head><body>\n<script>\n"
               "window.got = [];\nfor (const name of [" +
               names +
               "])\n"
               "  window.__VELL_NATIVE__.listen(name, (event) => window.got.push([name, "
               "event.payload]));\n</script>\n</body></html>\n";
    }

  private:
    GtkWidget* window_ = nullptr;
    std::unique_ptr<NativeParityWebView> view_;
};

} // namespace vell::test
