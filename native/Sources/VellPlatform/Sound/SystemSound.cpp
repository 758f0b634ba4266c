#include "VellPlatform/Sound/SystemSound.hpp"

#include "Base/ApplicationFolder.hpp"
#include "Base/Async/SerialQueue.hpp"

#include <canberra.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

namespace vell {

namespace {

// The process's one libcanberra context on the sound server, used from a thread of its own:
// opening the connection and starting a stream both wait for the server, and the main thread
// must never wait for it. Requests run in the order they were made, so a stop made after a play
// always lands after it.
class SoundServerLink {
  public:
    static SoundServerLink& shared() {
        // Never destroyed: the process may end while the thread still waits for the server.
        static SoundServerLink* const link = new SoundServerLink;
        return *link;
    }

    // Stops what `id` is playing, then plays `file` at `decibels` under that id.
    void play(std::uint32_t id, std::string file, double decibels) {
        queue_.dispatch([this, id, file = std::move(file), decibels] {
            ca_context* context = openContext();
            if (!context) return;
            ca_context_cancel(context, id);
            const int result = start(context, id, file, decibels);
            // A restarted server leaves the old connection dead: connect again once.
            if (result == CA_ERROR_STATE || result == CA_ERROR_DISCONNECTED) {
                closeContext();
                if ((context = openContext())) start(context, id, file, decibels);
            }
        });
    }

    void cancel(std::uint32_t id) {
        queue_.dispatch([this, id] {
            if (context_) ca_context_cancel(context_, id);
        });
    }

  private:
    SoundServerLink() = default;

    ca_context* openContext() {
        if (context_) return context_;
        ca_context* context = nullptr;
        if (ca_context_create(&context) != CA_SUCCESS) return nullptr;
        if (ca_context_set_driver(context, "pulse") != CA_SUCCESS ||
            ca_context_change_props(context, CA_PROP_APPLICATION_NAME, "Vell", nullptr) != CA_SUCCESS ||
            ca_context_open(context) != CA_SUCCESS) {
            ca_context_destroy(context);
            return nullptr;
        }
        context_ = context;
        return context_;
    }

    void closeContext() {
        if (context_) ca_context_destroy(context_);
        context_ = nullptr;
    }

    static int start(ca_context* context, std::uint32_t id, const std::string& file, double decibels) {
        // The library reads the gain with strtod, which follows the process's numeric locale;
        // snprintf follows the same locale, so the two agree on the decimal separator.
        char gain[32];
        std::snprintf(gain, sizeof gain, "%.2f", decibels);
        return ca_context_play(context, id, CA_PROP_MEDIA_FILENAME, file.c_str(), CA_PROP_CANBERRA_VOLUME,
                               gain, CA_PROP_CANBERRA_CACHE_CONTROL, "never", nullptr);
    }

    SerialQueue queue_{"vell-sound"};
    ca_context* context_ = nullptr; // the queue's thread only
};

std::uint32_t nextSoundID() {
    static std::atomic<std::uint32_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

class CanberraSound final : public SystemSound {
  public:
    explicit CanberraSound(std::filesystem::path file) : file_(std::move(file)) {}

    void setVolume(double volume) override {
        // Not a number counts as silence rather than as full volume.
        volume_ = std::isnan(volume) ? 0 : std::clamp(volume, 0.0, 1.0);
    }

    void play() override {
        if (volume_ <= 0) {
            SoundServerLink::shared().cancel(id_);
            return;
        }
        SoundServerLink::shared().play(id_, file_.string(), 20 * std::log10(volume_));
    }

    void stop() override { SoundServerLink::shared().cancel(id_); }

  private:
    const std::filesystem::path file_;
    const std::uint32_t id_ = nextSoundID();
    double volume_ = 1;
};

} // namespace

std::shared_ptr<SystemSound> SystemSound::named(std::string_view name) {
    return named(name, ApplicationFolder::shareDirectory() / "sounds");
}

std::shared_ptr<SystemSound> SystemSound::named(std::string_view name, const std::filesystem::path& folder) {
    if (name.empty()) return nullptr;
    // Matched against the folder's own entries, so the name is exact whatever the file system's
    // case rules, and a name holding a path goes nowhere.
    const std::string fileName = std::string(name) + ".wav";
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename() != fileName) continue;
        if (!entry->is_regular_file(error)) return nullptr;
        return std::make_shared<CanberraSound>(entry->path());
    }
    return nullptr;
}

} // namespace vell
