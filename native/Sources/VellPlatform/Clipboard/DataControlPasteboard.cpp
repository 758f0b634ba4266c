#include "Clipboard/DataControlPasteboard.hpp"

#include "Base/Clock.hpp"
#include "Base/ProcessStart.hpp"
#include "Base/Signals.hpp"
#include "Clipboard/PipeReaders.hpp"
#include "Clipboard/X11SelectionRequests.hpp"
#include "FocusedWindow/FocusedWindowSource.hpp"
#include "Wayland/WaylandConnection.hpp"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <thread>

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
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(wl_display_get_fd(device_.connection->display()), SOL_SOCKET, SO_PEERCRED, &peer,
                         &length) == 0 &&
            peer.pid > 0)
            compositor_ = peer.pid;
        if (compositor_) focus_ = focusedWindowSourceFor(*compositor_);
    }

    ~DataControlWriter() override {
        *alive_ = false;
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
        return take(std::move(served), true);
    }

    bool writeItems(const std::vector<Item>& items) override {
        if (items.empty()) {
            setSelection(nullptr);
            return device_.connection->roundtrip() && !device_.finished;
        }
        Served served;
        for (const auto& [type, data] : items.front())
            served[type] = std::make_shared<const std::vector<std::uint8_t>>(data);
        return take(std::move(served), false);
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

    bool pasteStillRead() override {
        if (current_.pastePipes.empty()) return false;
        std::vector<RunningProcess> readers = startedSinceWrite();
        if (current_.destination) readers.push_back(*current_.destination);
        if (compositor_)
            if (const auto started = processStartTime(*compositor_)) readers.push_back({*compositor_, *started});
        readers.insert(readers.end(), watchers_.begin(), watchers_.end());
        for (const std::string& pipe : current_.pastePipes)
            if (!pipeReadersAmong(pipe, readers).empty()) return true;
        return false;
    }

    // Read when the write's round trip ends: the compositor has announced our selection by then,
    // and nobody has read it yet, so nobody can have copied it over.
    std::uint64_t changeCountAtWrite() override { return countAtWrite_ ? *countAtWrite_ : changeCount(); }

    // data-control does not say who reads, and a clipboard watcher reads every new selection: the
    // callback hears only reads that may be the paste (see countsAsPaste). Setting it marks when
    // the paste keys go; whoever read our text before that is a watcher from then on.
    void setOnTextServed(std::function<void()> onTextServed, Reader) override {
        const bool opens = onTextServed && !onTextServed_;
        onTextServed_ = std::move(onTextServed);
        // The paste's reads are judged: no X11 request is of interest any more.
        if (!onTextServed_ && current_.windowOpened) x11Requests_.reset();
        if (!opens || !current_.writtenForPaste || current_.windowOpened) return;
        current_.windowOpened = true;
        // What X11 clients asked before the keys (a clipboard manager) is not the paste.
        if (x11Requests_ && !x11Requests_->forget()) x11Requests_.reset();
        std::erase_if(watchers_, [](const RunningProcess& watcher) {
            return processStartTime(watcher.pid) != std::optional<double>(watcher.started);
        });
        for (const RunningProcess& reader : current_.readBefore)
            rememberWatcher(reader);
    }
    void setOnAsked(std::function<void()> onAsked, Reader) override { onAsked_ = std::move(onAsked); }
    bool tellsReadersApart() const override { return false; }

    // A reader still looked for is not waited for: the paste never waits for that look.
    bool readersAtWork() override {
        if (current_.pipesBefore.empty()) return false;
        std::vector<std::string> lookedFor;
        for (const Transfer& transfer : transfers_)
            if (transfer.waitsForLook) lookedFor.push_back(transfer.pipe);
        const std::vector<RunningProcess> started = startedSinceWrite();
        for (const std::string& pipe : current_.pipesBefore)
            if (std::find(lookedFor.begin(), lookedFor.end(), pipe) == lookedFor.end() &&
                !pipeReadersAmong(pipe, started).empty())
                return true;
        return false;
    }

  private:
    using Served = std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>;

    struct Transfer {
        DataControlWriter* owner = nullptr;
        int fd = -1;
        std::shared_ptr<const std::vector<std::uint8_t>> data;
        std::size_t offset = 0;
        bool isText = false;
        bool mayBePaste = false;
        GSource* watch = nullptr;
        std::uint64_t id = 0;
        // Served once the look for its reader is done.
        bool waitsForLook = false;
        std::string pipe;
    };

    // What is known of the readers of what the selection holds now.
    struct Readers {
        // Written as text that a paste may follow: its early readers are worth knowing.
        bool writtenForPaste = false;
        double writtenAt = 0;
        bool windowOpened = false;
        // Reads before the paste keys, and the processes that made them (none found for some).
        bool readBeforeKeys = false;
        std::vector<RunningProcess> readBefore;
        // The process that owns the focused window, where the compositor says: the paste's reader
        // is that process or one it started (or the compositor, for an Xwayland window).
        std::optional<RunningProcess> destination;
        bool destinationIsX11 = false;
        unsigned long x11Window = 0;
        // Counts the texts written, so that a late look is not taken for a newer text's.
        std::uint64_t generation = 0;
        // The last process id handed out when it was written: processes with greater ids are new.
        pid_t lastId = 0;
        // The pipes it was read through before the keys.
        std::vector<std::string> pipesBefore;
        // The pipes of the reads that may be the paste.
        std::vector<std::string> pastePipes;
    };

    // A process started this much before the write may still be one that started after it: start
    // times are in clock ticks (100 a second here), cut down.
    static constexpr double startTimeSlack = 0.03;

    // The programs among `readers`: each, or where it was started after the text was written (a
    // helper, as wl-paste forks a cat, or a watcher's second fetch), the ancestor that ran before.
    std::vector<RunningProcess> programsOf(const std::vector<RunningProcess>& readers, double writtenAt) const {
        std::vector<RunningProcess> programs;
        for (const RunningProcess& reader : readers)
            if (const auto program = runningSince(reader, writtenAt - startTimeSlack)) programs.push_back(*program);
        return programs;
    }

    void rememberWatcher(const RunningProcess& program) {
        if (compositor_ && program.pid == *compositor_) return;
        if (std::find(watchers_.begin(), watchers_.end(), program) == watchers_.end()) watchers_.push_back(program);
    }

    // Processes started since the text was written: the helpers programs start to read it.
    std::vector<RunningProcess> startedSinceWrite() const {
        return processesStartedSince(current_.lastId, current_.writtenAt - startTimeSlack);
    }

    // The known processes a read may come from: the compositor, the watchers, and the processes
    // started since the write (a watcher's helper among them). Looking at these alone is quick; a
    // look through every process is not.
    std::vector<RunningProcess> knownReaders() const {
        std::vector<RunningProcess> known;
        if (compositor_)
            if (const auto started = processStartTime(*compositor_)) known.push_back({*compositor_, *started});
        known.insert(known.end(), watchers_.begin(), watchers_.end());
        const std::vector<RunningProcess> started = startedSinceWrite();
        known.insert(known.end(), started.begin(), started.end());
        return known;
    }

    bool isCompositor(const RunningProcess& program) const { return compositor_ && program.pid == *compositor_; }

    bool readBefore(const RunningProcess& program) const {
        return std::find(current_.readBefore.begin(), current_.readBefore.end(), program) !=
               current_.readBefore.end();
    }

    // Whether a read made once the paste keys went may be the destination's paste. Where the
    // compositor named the focused window's process, only a read by it or a process it started
    // counts, or, for an Xwayland window, the compositor's (which reads for its X11 clients)
    // where the X server saw that process (or its helper) ask for the selection since the keys;
    // without the X server's word, unless the compositor read this text before the keys (for an
    // X11 clipboard manager, say). A program that polls, watches or fetches for itself never does.
    // A destination whose descriptors are closed to us is judged as where no window is named.
    // Elsewhere, not a read by a program seen reading our texts before the keys
    // (a clipboard watcher) or a helper it started, nor the compositor's where it read this text
    // before; a read whose reader is none of those known counts only where nothing read the text
    // before the keys, so that the two cannot be mixed up. Looks only at the processes named,
    // never through every process.
    // None where the compositor names no window and the reader is none of the known processes:
    // a look through every process must tell (verdictOn). Asks the X server for an Xwayland window.
    std::optional<bool> countsAsPaste(int fd) {
        if (current_.destination) {
            const std::optional<bool> byDestination =
                readByProgram(fd, *current_.destination, current_.lastId, current_.writtenAt - startTimeSlack);
            if (byDestination == true) return true;
            if (current_.destinationIsX11 && compositor_)
                if (const auto started = processStartTime(*compositor_)) {
                    const RunningProcess compositor{*compositor_, *started};
                    if (!pipeReadersAmong(fd, {compositor}).empty())
                        return x11Requests_ ? askedByDestination() : !readBefore(compositor);
                }
            if (byDestination) return false;
        }
        const std::vector<RunningProcess> readers = pipeReadersAmong(fd, knownReaders());
        if (readers.empty()) return std::nullopt;
        return verdictOn(readers);
    }

    // Whether the X server saw the focused window's client, or the destination or a helper it
    // started since the write, ask for this selection since the keys. The client counts on its
    // own: where X-Resource cannot tell sway a window's process, sway names its _NET_WM_PID, which
    // a program in a pid namespace of its own gives wrong. Round trips to the X server.
    bool askedByDestination() {
        for (const X11SelectionRequests::Asker& asker : x11Requests_->askers()) {
            if (current_.x11Window != 0 && asker.client == x11Requests_->clientOf(current_.x11Window)) return true;
            if (asker.process <= 0) continue;
            if (const auto started = processStartTime(asker.process))
                if (runningSince({asker.process, *started}, current_.writtenAt - startTimeSlack) ==
                    current_.destination)
                    return true;
        }
        return false;
    }

    // The verdict on a read after the keys by `readers` where the compositor names no window.
    bool verdictOn(const std::vector<RunningProcess>& readers) const {
        const std::vector<RunningProcess> programs = programsOf(readers, current_.writtenAt);
        if (programs.empty()) return !current_.readBeforeKeys;
        for (const RunningProcess& program : programs) {
            if (isCompositor(program)) {
                if (!readBefore(program)) return true;
                continue;
            }
            if (std::find(watchers_.begin(), watchers_.end(), program) != watchers_.end()) continue;
            return true;
        }
        return false;
    }

    // A read before the keys by one of the processes already known, or the destination: noted
    // at once. False where the reader is none of them: a look through every process must tell.
    bool noteKnownReadBefore(int fd) {
        std::vector<RunningProcess> candidates = knownReaders();
        if (current_.destination) candidates.push_back(*current_.destination);
        const std::vector<RunningProcess> readers = pipeReadersAmong(fd, candidates);
        if (readers.empty()) return false;
        noteReadBefore(readers);
        return true;
    }

    // What a look found of a read before the keys: its readers. Their programs are watchers where
    // the keys went meanwhile (the look came late), unless one is the destination.
    void noteReadBefore(const std::vector<RunningProcess>& readers) {
        const std::vector<RunningProcess> programs = programsOf(readers, current_.writtenAt);
        for (const RunningProcess& program : programs) {
            if (current_.destination && program == *current_.destination) continue;
            current_.readBefore.push_back(program);
            if (current_.windowOpened) rememberWatcher(program);
        }
    }

    // Looks through every process for the reader of `transfer`'s pipe on a thread of its own, then
    // serves it: a reader new to us waits for that look, the main loop and other readers do not.
    // Before the keys the look tells a watcher; after them, where the compositor names no window,
    // whether the read may be the paste. Without a main loop to come back to, looks here.
    void lookEverywhereThenServe(std::list<Transfer>::iterator transfer, bool afterKeys) {
        const int copy = attached_ ? ::fcntl(transfer->fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (copy < 0) {
            looked(*transfer, current_.generation, afterKeys, pipeReaders(transfer->fd));
            pump(transfer);
            return;
        }
        transfer->waitsForLook = true;
        struct Look {
            std::shared_ptr<bool> alive;
            DataControlWriter* writer;
            int fd;
            std::uint64_t transfer;
            std::uint64_t generation;
            bool afterKeys;
            std::vector<RunningProcess> readers;
        };
        auto* look = new Look{alive_, this, copy, transfer->id, current_.generation, afterKeys, {}};
        GMainContext* context = g_main_context_ref(context_ != nullptr ? context_ : g_main_context_default());
        std::thread([look, context] {
            look->readers = pipeReaders(look->fd);
            ::close(look->fd);
            // An idle source, never g_main_context_invoke: that may run the callback on this
            // thread where it can acquire the context.
            GSource* back = g_idle_source_new();
            g_source_set_callback(
                back,
                [](gpointer data) -> gboolean {
                    auto* look = static_cast<Look*>(data);
                    if (*look->alive) look->writer->lookedFor(*look);
                    return G_SOURCE_REMOVE;
                },
                look, [](gpointer data) { delete static_cast<Look*>(data); });
            g_source_attach(back, context);
            g_source_unref(back);
            g_main_context_unref(context);
        }).detach();
    }

    template <typename Look> void lookedFor(const Look& look) {
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->id != look.transfer) continue;
            looked(*it, look.generation, look.afterKeys, look.readers);
            it->waitsForLook = false;
            pump(it);
            return;
        }
        if (look.generation == current_.generation && !look.afterKeys) noteReadBefore(look.readers);
    }

    // What a look found of `transfer`'s reader, for the text of `generation`.
    void looked(Transfer& transfer, std::uint64_t generation, bool afterKeys,
                const std::vector<RunningProcess>& readers) {
        if (generation != current_.generation) return;
        if (!afterKeys) {
            noteReadBefore(readers);
            return;
        }
        transfer.mayBePaste = verdictOn(readers);
        if (transfer.mayBePaste) current_.pastePipes.push_back(transfer.pipe);
    }

    void setSelection(zwlr_data_control_source_v1* source) {
        if (device_.which == Selection::primary)
            zwlr_data_control_device_v1_set_primary_selection(device_.device, source);
        else
            zwlr_data_control_device_v1_set_selection(device_.device, source);
    }

    bool take(Served served, bool forPaste) {
        if (device_.finished) return false;
        current_ = Readers{forPaste, continuousNow()};
        current_.generation = ++generations_;
        current_.lastId = lastProcessId();
        // The text goes to the focused window: where the compositor says whose it is, only that
        // program's reads can be the paste.
        if (forPaste && focus_) {
            if (const auto owner = focus_->focusedWindowOwner())
                if (const auto started = processStartTime(owner->process)) {
                    current_.destination = RunningProcess{owner->process, *started};
                    current_.destinationIsX11 = owner->x11;
                    current_.x11Window = owner->x11Window;
                }
        }
        // The compositor reads for every X11 client alike; the X server tells whose request each
        // read answers. Only for a writer on a main loop: the application's, which pastes.
        x11Requests_.reset();
        if (current_.destinationIsX11 && attached_) {
            std::vector<std::string> types;
            for (const auto& entry : served)
                types.push_back(entry.first);
            x11Requests_ = X11SelectionRequests::open(device_.which == Selection::primary ? "PRIMARY" : "CLIPBOARD",
                                                      types);
        }
        // Already listening: the keys went before this text came.
        if (forPaste && onTextServed_) current_.windowOpened = true;
        zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(device_.manager);
        zwlr_data_control_source_v1_add_listener(source, &sourceListener, this);
        for (const auto& entry : served)
            zwlr_data_control_source_v1_offer(source, entry.first.c_str());
        served_ = std::move(served);
        source_ = source;
        setSelection(source);
        // The previous source, ours or not, is cancelled by the compositor.
        const bool taken = device_.connection->roundtrip() && source_ == source && !device_.finished;
        countAtWrite_ = taken ? std::optional<std::uint64_t>(device_.changes) : std::nullopt;
        return taken;
    }

    void serve(zwlr_data_control_source_v1* source, const char* type, int fd) {
        const auto found = served_.find(type);
        if (source != source_ || found == served_.end()) {
            ::close(fd);
            return;
        }
        // Who reads is asked before anything is written: the reader holds its end until it has it all.
        bool mayBePaste = false;
        bool lookEverywhere = false;
        bool afterKeys = false;
        const std::string pipe = pipeOf(fd);
        if (onTextServed_ && current_.windowOpened) {
            afterKeys = true;
            // An X server that ended or stalled tells nothing: the read is judged without it.
            if (x11Requests_ && !x11Requests_->answering()) x11Requests_.reset();
            const std::optional<bool> verdict = countsAsPaste(fd);
            lookEverywhere = !verdict;
            mayBePaste = verdict.value_or(false);
            if (mayBePaste) current_.pastePipes.push_back(pipe);
        } else if (current_.writtenForPaste && !current_.windowOpened) {
            current_.readBeforeKeys = true;
            current_.pipesBefore.push_back(pipe);
            lookEverywhere = !noteKnownReadBefore(fd);
        }
        const int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        transfers_.push_back(Transfer{this, fd, found->second, 0,
                                      std::find(kTextTypes.begin(), kTextTypes.end(), type) != kTextTypes.end(),
                                      mayBePaste});
        transfers_.back().id = ++transferIds_;
        transfers_.back().pipe = pipe;
        if (lookEverywhere)
            lookEverywhereThenServe(std::prev(transfers_.end()), afterKeys);
        else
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
        const bool textRead = t.isText && t.mayBePaste && t.offset == t.data->size();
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
    Readers current_;
    // Processes that read our texts before the paste keys: clipboard watchers.
    std::vector<RunningProcess> watchers_;
    std::optional<pid_t> compositor_;
    // Who owns the focused window, as the compositor (sway, KWin) says.
    std::shared_ptr<FocusedWindowSource> focus_;
    std::uint64_t generations_ = 0;
    std::optional<std::uint64_t> countAtWrite_;
    std::uint64_t transferIds_ = 0;
    // Who asks for this selection on the X display, while a text for an X11 window is pasted.
    std::unique_ptr<X11SelectionRequests> x11Requests_;
    // False once destroyed: a look that ends later finds nothing to come back to.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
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
