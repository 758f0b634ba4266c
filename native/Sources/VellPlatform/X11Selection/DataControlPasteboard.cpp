#include "X11Selection/DataControlPasteboard.hpp"

#include "Base/Signals.hpp"
#include "Wayland/WaylandConnection.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <map>
#include <optional>
#include <set>

namespace vell {

namespace {

enum class Selection { regular, primary };

const std::vector<std::string> kTextTypes{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT",
                                          "STRING"};

// Names that describe a selection or ask its owner to act; X11 clients bridged by XWayland may
// still announce them. They are never data.
const std::set<std::string> kNotData{"TARGETS",         "TIMESTAMP",        "MULTIPLE",       "SAVE_TARGETS",
                                     "DELETE",          "INSERT_SELECTION", "INSERT_PROPERTY"};

// The first seat's data-control device and the selection it watches: the offer that holds it
// (with the MIME types each offer announced) and the number of times it changed.
struct Device {
    std::unique_ptr<wayland::Connection> connection;
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    Selection which = Selection::regular;
    std::uint64_t changes = 0;
    bool finished = false;
    zwlr_data_control_offer_v1* current = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;

    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    ~Device() {
        for (const auto& entry : offers)
            zwlr_data_control_offer_v1_destroy(entry.first);
        if (device != nullptr) zwlr_data_control_device_v1_destroy(device);
        if (manager != nullptr) zwlr_data_control_manager_v1_destroy(manager);
        if (seat != nullptr) wl_seat_destroy(seat);
    }

    // An empty string when the device is ready, else why not.
    std::string open(std::string_view name) {
        if (name == "CLIPBOARD") {
            which = Selection::regular;
        } else if (name == "PRIMARY") {
            which = Selection::primary;
        } else {
            return "A Wayland seat has no pasteboard of that name.";
        }
        connection = wayland::Connection::open();
        if (!connection) return "No Wayland compositor can be reached.";
        seat = static_cast<wl_seat*>(connection->bind(&wl_seat_interface, 1));
        manager = static_cast<zwlr_data_control_manager_v1*>(
            connection->bind(&zwlr_data_control_manager_v1_interface, 2));
        if (seat == nullptr || manager == nullptr) return "The compositor offers no data-control.";
        if (which == Selection::primary && zwlr_data_control_manager_v1_get_version(manager) < 2)
            return "The compositor's data-control has no primary selection.";
        device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
        zwlr_data_control_device_v1_add_listener(device, &deviceListener, this);
        if (!connection->roundtrip()) return "The Wayland connection failed.";
        // The selection as it was at open is the starting point, not a change.
        changes = 0;
        return {};
    }

    void drop(zwlr_data_control_offer_v1* offer) {
        if (offer == nullptr || offer == current) return;
        offers.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }

    void selected(Selection selection, zwlr_data_control_offer_v1* offer) {
        if (selection != which) {
            drop(offer);
            return;
        }
        ++changes;
        zwlr_data_control_offer_v1* previous = current;
        current = offer;
        if (previous != offer) drop(previous);
    }

    static void onOffer(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        static_cast<Device*>(data)->offers[offer].emplace_back(type);
    }
    static constexpr zwlr_data_control_offer_v1_listener offerListener{onOffer};

    static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* self = static_cast<Device*>(data);
        self->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, self);
    }
    static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Device*>(data)->selected(Selection::regular, offer);
    }
    static void onFinished(void* data, zwlr_data_control_device_v1*) {
        static_cast<Device*>(data)->finished = true;
    }
    static void onPrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<Device*>(data)->selected(Selection::primary, offer);
    }
    static constexpr zwlr_data_control_device_v1_listener deviceListener{onDataOffer, onSelection, onFinished,
                                                                          onPrimarySelection};
};

class DataControlWriter final : public PasteboardWriter {
  public:
    explicit DataControlWriter(std::string_view name) {
        // A reader that closes its pipe early must not end this process.
        ignoreSigpipe();
        if (const std::string why = device_.open(name); !why.empty()) throw Unavailable(why);
    }

    ~DataControlWriter() override {
        for (Transfer& transfer : transfers_)
            end(transfer);
        if (source_ != nullptr) zwlr_data_control_source_v1_destroy(source_);
    }

    void attach(GMainContext* context) override {
        context_ = context;
        attached_ = true;
        device_.connection->attach(context);
    }

    bool writeText(std::string_view text) override {
        const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
        Served served;
        for (const std::string& type : kTextTypes)
            served[type] = bytes;
        return take(std::move(served));
    }

    bool writeItems(const std::vector<Item>& items) override {
        if (items.empty()) {
            setSelection(nullptr);
            return device_.connection->roundtrip() && !device_.finished;
        }
        Served served;
        for (const auto& [type, data] : items.front())
            served[type] = std::make_shared<const std::vector<std::uint8_t>>(data);
        return take(std::move(served));
    }

    void clear() override {
        if (source_ == nullptr) return;
        setSelection(nullptr);
        device_.connection->roundtrip();
    }

    std::uint64_t changeCount() override {
        device_.connection->roundtrip();
        return device_.changes;
    }

    // data-control does not say who reads: a clipboard manager's copy looks like the paste itself,
    // so every read is reported, and the caller decides what it may take one for.
    void setOnTextServed(std::function<void()> onTextServed, Reader) override {
        onTextServed_ = std::move(onTextServed);
    }
    void setOnAsked(std::function<void()> onAsked, Reader) override { onAsked_ = std::move(onAsked); }
    bool tellsReadersApart() const override { return false; }

  private:
    using Served = std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>;

    struct Transfer {
        DataControlWriter* owner = nullptr;
        int fd = -1;
        std::shared_ptr<const std::vector<std::uint8_t>> data;
        std::size_t offset = 0;
        bool isText = false;
        GSource* watch = nullptr;
    };

    void setSelection(zwlr_data_control_source_v1* source) {
        if (device_.which == Selection::primary)
            zwlr_data_control_device_v1_set_primary_selection(device_.device, source);
        else
            zwlr_data_control_device_v1_set_selection(device_.device, source);
    }

    bool take(Served served) {
        if (device_.finished) return false;
        zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(device_.manager);
        zwlr_data_control_source_v1_add_listener(source, &sourceListener, this);
        for (const auto& entry : served)
            zwlr_data_control_source_v1_offer(source, entry.first.c_str());
        served_ = std::move(served);
        source_ = source;
        setSelection(source);
        // The previous source, ours or not, is cancelled by the compositor.
        return device_.connection->roundtrip() && source_ == source && !device_.finished;
    }

    void serve(zwlr_data_control_source_v1* source, const char* type, int fd) {
        const auto found = served_.find(type);
        if (source != source_ || found == served_.end()) {
            ::close(fd);
            return;
        }
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        transfers_.push_back(Transfer{this, fd, found->second, 0,
                                      std::find(kTextTypes.begin(), kTextTypes.end(), type) != kTextTypes.end()});
        pump(std::prev(transfers_.end()));
        report(onAsked_);
    }

    // A copy: the callback may replace itself.
    static void report(const std::function<void()>& callback) {
        if (!callback) return;
        const auto copy = callback;
        copy();
    }

    // Writes what the pipe takes; the rest when it can take more.
    void pump(std::list<Transfer>::iterator transfer) {
        Transfer& t = *transfer;
        while (t.offset < t.data->size()) {
            const ssize_t written = ::write(t.fd, t.data->data() + t.offset, t.data->size() - t.offset);
            if (written > 0) {
                t.offset += static_cast<std::size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else if (written < 0 && errno == EAGAIN && attached_) {
                if (t.watch == nullptr) watch(t);
                return;
            } else if (written < 0 && errno == EAGAIN) {
                // Nobody iterates a context for us: wait here.
                pollfd item{t.fd, POLLOUT, 0};
                ::poll(&item, 1, -1);
            } else {
                break; // the reader went away
            }
        }
        const bool textRead = t.isText && t.offset == t.data->size();
        end(t);
        transfers_.erase(transfer);
        if (textRead) report(onTextServed_);
    }

    void watch(Transfer& t) {
        t.watch = g_unix_fd_source_new(t.fd, G_IO_OUT);
        GUnixFDSourceFunc ready = [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<DataControlWriter*>(data);
            for (auto it = self->transfers_.begin(); it != self->transfers_.end(); ++it) {
                if (it->fd != fd) continue;
                g_source_unref(it->watch);
                it->watch = nullptr;
                self->pump(it);
                break;
            }
            return G_SOURCE_REMOVE;
        };
        // A unix fd source calls its callback with the fd and condition first (GLib's own idiom).
        g_source_set_callback(t.watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)), this,
                              nullptr);
        g_source_attach(t.watch, context_);
    }

    static void end(Transfer& t) {
        if (t.watch != nullptr) {
            g_source_destroy(t.watch);
            g_source_unref(t.watch);
            t.watch = nullptr;
        }
        if (t.fd >= 0) ::close(t.fd);
        t.fd = -1;
    }

    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* type, int fd) {
        static_cast<DataControlWriter*>(data)->serve(source, type, fd);
    }
    static void onCancelled(void* data, zwlr_data_control_source_v1* source) {
        auto* self = static_cast<DataControlWriter*>(data);
        if (source == self->source_) {
            self->source_ = nullptr;
            self->served_.clear();
        }
        zwlr_data_control_source_v1_destroy(source);
    }
    static constexpr zwlr_data_control_source_v1_listener sourceListener{onSend, onCancelled};

    Device device_;
    GMainContext* context_ = nullptr;
    bool attached_ = false;
    zwlr_data_control_source_v1* source_ = nullptr;
    Served served_;
    std::list<Transfer> transfers_;
    std::function<void()> onTextServed_;
    std::function<void()> onAsked_;
};

class DataControlReader final : public PasteboardReader {
  public:
    DataControlReader(std::string_view name, int connectionLostStatus) : lostStatus_(connectionLostStatus) {
        ignoreSigpipe();
        if (const std::string why = device_.open(name); !why.empty()) throw Unavailable(why);
    }

    std::uint64_t changeCount() override {
        if (!device_.connection->roundtrip()) ::_exit(lostStatus_);
        return device_.changes;
    }

    std::size_t itemCount() override { return device_.current != nullptr ? 1 : 0; }

    std::optional<std::vector<std::string>> types(std::size_t item) override {
        if (item != 0 || device_.current == nullptr) return std::nullopt;
        std::vector<std::string> result;
        for (const std::string& type : device_.offers[device_.current])
            if (!kNotData.contains(type)) result.push_back(type);
        return result;
    }

    Data data(std::size_t item, const std::string& type, std::size_t maximumBytes) override {
        if (item != 0 || device_.current == nullptr) return {};
        const std::uint64_t changesAtStart = device_.changes;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {};
        zwlr_data_control_offer_v1_receive(device_.current, type.c_str(), fds[1]);
        ::close(fds[1]);
        wl_display* display = device_.connection->display();
        if (wl_display_flush(display) < 0) ::_exit(lostStatus_);

        Data data;
        data.kind = Data::Kind::content;
        std::uint8_t chunk[65536];
        for (;;) {
            while (wl_display_prepare_read(display) != 0)
                if (wl_display_dispatch_pending(display) < 0) ::_exit(lostStatus_);
            wl_display_flush(display);
            pollfd items[2]{{fds[0], POLLIN, 0}, {wl_display_get_fd(display), POLLIN, 0}};
            if (::poll(items, 2, -1) < 0) {
                wl_display_cancel_read(display);
                if (errno == EINTR) continue;
                ::close(fds[0]);
                ::_exit(lostStatus_);
            }
            if ((items[1].revents & POLLIN) != 0) {
                if (wl_display_read_events(display) < 0) ::_exit(lostStatus_);
            } else {
                wl_display_cancel_read(display);
            }
            if (wl_display_dispatch_pending(display) < 0 || (items[1].revents & (POLLHUP | POLLERR)) != 0)
                ::_exit(lostStatus_);
            if (device_.changes != changesAtStart) {
                ::close(fds[0]);
                throw Changed();
            }
            if ((items[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (data.bytes.size() + static_cast<std::size_t>(got) > maximumBytes) {
                ::close(fds[0]);
                throw TooLarge();
            }
            data.bytes.insert(data.bytes.end(), chunk, chunk + got);
        }
        ::close(fds[0]);
        return data;
    }

  private:
    Device device_;
    int lostStatus_;
};

} // namespace

std::unique_ptr<PasteboardWriter> openDataControlWriter(std::string_view name) {
    return std::make_unique<DataControlWriter>(name);
}

std::unique_ptr<PasteboardReader> openDataControlReader(std::string_view name, int connectionLostStatus) {
    return std::make_unique<DataControlReader>(name, connectionLostStatus);
}

} // namespace vell
