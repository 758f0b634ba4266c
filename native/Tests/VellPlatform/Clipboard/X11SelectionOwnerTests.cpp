#include "Clipboard/PasteboardReader.hpp"
#include "Clipboard/PasteboardWriter.hpp"

#include "Base/Clock.hpp"
#include "Protocols/ClipboardSnapshot.hpp"
#include "VellNativeClipboardWorker/ClipboardWorkerHarness.hpp"
#include "VellNativeClipboardWorker/SelectionPattern.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vell {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Runs `work` on a thread while this one answers the pasteboard's requests, as the main loop does.
template <typename F> auto serving(PasteboardWriter& pasteboard, F work) {
    auto result = std::async(std::launch::async, std::move(work));
    const double deadline = uptimeNow() + 60;
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           uptimeNow() < deadline)
        pasteboard.changeCount(); // answers whatever has arrived
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the requestor never finished";
    return result.get();
}

ClipboardSnapshot snapshotByWorker(PasteboardWriter& pasteboard, const std::string& selection) {
    const testing::WorkerRun run =
        serving(pasteboard, [selection] { return testing::runWorker({selection}); });
    EXPECT_EQ(run.status, 0);
    if (run.output.empty() || run.output.back() != '\n')
        return ClipboardSnapshot({ClipboardSnapshot::Item{}});
    return ClipboardSnapshot::decode(std::string_view(run.output).substr(0, run.output.size() - 1));
}

TEST(X11SelectionOwner, RealWorkerReadsWhatWeOwn) {
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);

    // Text: every plain-text name, STRING in Latin-1 with '?' beyond it.
    ASSERT_TRUE(pasteboard->writeText("Grüße €5"));
    ClipboardSnapshot::Item text;
    text.values = {{"UTF8_STRING", bytes("Grüße €5")},
                   {"text/plain;charset=utf-8", bytes("Grüße €5")},
                   {"TEXT", bytes("Grüße €5")},
                   {"STRING", Bytes{'G', 'r', 0xFC, 0xDF, 'e', ' ', '?', '5'}}};
    EXPECT_EQ(snapshotByWorker(*pasteboard, selection), ClipboardSnapshot({text}));

    // Items: the first one, each type under its own name; 2 MiB goes by INCR.
    ClipboardSnapshot::Item several;
    several.values = {{"image/png", testing::selectionPattern("image/png", 2'000'000)},
                      {"text/html", bytes("<b>hi</b>")},
                      {"UTF8_STRING", bytes("hi")}};
    ClipboardSnapshot::Item ignored;
    ignored.values = {{"UTF8_STRING", bytes("second")}};
    ASSERT_TRUE(pasteboard->writeItems({several.values, ignored.values}));
    EXPECT_EQ(snapshotByWorker(*pasteboard, selection), ClipboardSnapshot({several}));

    // A restored empty snapshot and a clear both leave nothing.
    ASSERT_TRUE(pasteboard->writeText("again"));
    ASSERT_TRUE(pasteboard->writeItems({}));
    EXPECT_EQ(snapshotByWorker(*pasteboard, selection), ClipboardSnapshot());
    ASSERT_TRUE(pasteboard->writeText("again"));
    pasteboard->clear();
    EXPECT_EQ(snapshotByWorker(*pasteboard, selection), ClipboardSnapshot());
}

TEST(X11SelectionOwner, ChangeCountSeesEveryOwnerChangeAtOnce) {
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);
    const std::uint64_t start = pasteboard->changeCount();

    ASSERT_TRUE(pasteboard->writeText("ours"));
    const std::uint64_t afterWrite = pasteboard->changeCount();
    EXPECT_GT(afterWrite, start);

    std::uint64_t afterOther = 0;
    {
        // It says "ready" once it owns the selection; the count is read then, without a pause.
        testing::ScriptedSelectionOwner other(selection, {"UTF8_STRING=bytes:4"});
        afterOther = pasteboard->changeCount();
        EXPECT_GT(afterOther, afterWrite);
        // Our loss of the selection: a worker now reads the other client's data, not ours.
        EXPECT_EQ(snapshotByWorker(*pasteboard, selection).items.at(0).values.at("UTF8_STRING"),
                  testing::selectionPattern("UTF8_STRING", 4));
        other.finish();
    }
    // The other owner's exit is a change too.
    const std::uint64_t afterExit = pasteboard->changeCount();
    EXPECT_GT(afterExit, afterOther);

    ASSERT_TRUE(pasteboard->writeText("mine again"));
    pasteboard->clear();
    EXPECT_GE(pasteboard->changeCount(), afterExit + 2);
}

TEST(X11SelectionOwner, ServedNoticeFiresForTextSentNotForTargets) {
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);
    int served = 0;
    pasteboard->setOnTextServed([&served] { ++served; }, {0, ::getpid()});
    ASSERT_TRUE(pasteboard->writeText("hello"));

    auto reader = PasteboardReader::open(selection, 1);
    const auto types = serving(*pasteboard, [&reader] { return reader->types(0); });
    ASSERT_TRUE(types);
    EXPECT_EQ(served, 0) << "a TARGETS request is not the text";

    const auto data = serving(*pasteboard, [&reader] { return reader->data(0, "UTF8_STRING", 1 << 20); });
    EXPECT_EQ(data.bytes, bytes("hello"));
    EXPECT_EQ(served, 1);

    // A long text is served once, when its last chunk has gone.
    const std::string longText(1'500'000, 'x');
    ASSERT_TRUE(pasteboard->writeText(longText));
    auto second = PasteboardReader::open(selection, 1);
    const auto incremental =
        serving(*pasteboard, [&second] { return second->data(0, "text/plain;charset=utf-8", 4 << 20); });
    EXPECT_EQ(incremental.bytes, bytes(longText));
    EXPECT_EQ(served, 2);
}

// `target` (UTF8_STRING unless said) of the selection as `requestor` (a window of `display`) asks
// for it, while `owner` answers on this thread.
std::string fetchAs(PasteboardWriter& owner, Display* display, Window requestor, const std::string& selection,
                    const char* target = "UTF8_STRING") {
    const Atom property = XInternAtom(display, "VELL_TEST_FETCHED", False);
    XConvertSelection(display, XInternAtom(display, selection.c_str(), False), XInternAtom(display, target, False),
                      property, requestor, CurrentTime);
    XFlush(display);
    XEvent event;
    const double deadline = uptimeNow() + 60;
    for (;;) {
        owner.changeCount(); // answers whatever has arrived
        if (XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event)) break;
        if (uptimeNow() > deadline) return "<no answer>";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (event.xselection.property == None) return "<refused>";
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    XGetWindowProperty(display, requestor, property, 0, 1 << 16, True, AnyPropertyType, &type, &format,
                       &count, &after, &raw);
    std::string text = raw != nullptr ? std::string(reinterpret_cast<char*>(raw), count) : "";
    if (raw != nullptr) XFree(raw);
    return text;
}

TEST(X11SelectionOwner, ServedNoticeCountsOnlyTheReadersReads) {
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);
    ASSERT_TRUE(pasteboard->writeText("for the reader"));
    Display* reader = XOpenDisplay(nullptr);
    Display* bystander = XOpenDisplay(nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(bystander, nullptr);
    const auto window = [](Display* display) {
        return XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    };
    // The reader's top-level window and the hidden one its toolkit fetches through.
    const Window topLevel = window(reader);
    const Window fetching = window(reader);
    const Window other = window(bystander);
    XSync(reader, False);
    XSync(bystander, False);

    int served = 0;
    // Told by its window: the window's client, through any of its windows, and the process that
    // client runs in; another program (a clipboard manager would be one) is answered but not counted.
    pasteboard->setOnTextServed([&served] { ++served; }, {topLevel, std::nullopt});
    EXPECT_EQ(snapshotByWorker(*pasteboard, selection).items.at(0).values.at("UTF8_STRING"),
              bytes("for the reader"));
    EXPECT_EQ(served, 0);
    EXPECT_EQ(fetchAs(*pasteboard, reader, fetching, selection), "for the reader");
    EXPECT_EQ(served, 1);
    EXPECT_EQ(fetchAs(*pasteboard, bystander, other, selection), "for the reader");
    EXPECT_EQ(served, 2) << "another client of the same process";

    // Told by its process alone.
    pasteboard->setOnTextServed([&served] { ++served; }, {0, ::getpid()});
    snapshotByWorker(*pasteboard, selection);
    EXPECT_EQ(served, 2);
    EXPECT_EQ(fetchAs(*pasteboard, bystander, other, selection), "for the reader");
    EXPECT_EQ(served, 3);

    // Another program's process: this one's clients are bystanders.
    pasteboard->setOnTextServed([&served] { ++served; }, {0, ::getppid()});
    EXPECT_EQ(fetchAs(*pasteboard, reader, fetching, selection), "for the reader");
    // A reader that cannot be told: nothing counts.
    pasteboard->setOnTextServed([&served] { ++served; }, {});
    EXPECT_EQ(fetchAs(*pasteboard, reader, fetching, selection), "for the reader");
    EXPECT_EQ(served, 3);
    XCloseDisplay(bystander);
    XCloseDisplay(reader);
}

// The question toolkits ask a new owner (TARGETS) is heard from the reader's client, told by the
// resource-id base of any of its windows, and not from another program's.
TEST(X11SelectionOwner, AskedNoticeHearsOnlyTheReadersClient) {
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);
    ASSERT_TRUE(pasteboard->writeText("asked about"));
    Display* reader = XOpenDisplay(nullptr);
    ASSERT_NE(reader, nullptr);
    const auto window = [](Display* display) {
        return XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    };
    const Window topLevel = window(reader);
    const Window asking = window(reader);
    XSync(reader, False);

    int asked = 0;
    int served = 0;
    pasteboard->setOnAsked([&asked] { ++asked; }, {topLevel, std::nullopt});
    pasteboard->setOnTextServed([&served] { ++served; }, {topLevel, std::nullopt});
    // The clipboard worker asks for the types, then the text.
    EXPECT_EQ(snapshotByWorker(*pasteboard, selection).items.at(0).values.at("UTF8_STRING"), bytes("asked about"));
    EXPECT_EQ(asked, 0) << "another program";
    EXPECT_EQ(served, 0) << "another program";
    fetchAs(*pasteboard, reader, asking, selection, "TARGETS");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(served, 0) << "the types are not the text";
    EXPECT_EQ(fetchAs(*pasteboard, reader, asking, selection), "asked about");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(served, 1);

    // No longer listened for.
    pasteboard->setOnAsked(nullptr, {});
    fetchAs(*pasteboard, reader, asking, selection, "TARGETS");
    EXPECT_EQ(asked, 2);
    XCloseDisplay(reader);
}

// A reader can be awaited from before a write: a request for the earlier text still waiting when
// the write comes is answered with that text and not counted; the new text's read is.
TEST(X11SelectionOwner, AReaderAwaitedBeforeAWriteCountsOnlyTheNewTextsRead) {
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);
    ASSERT_TRUE(pasteboard->writeText("earlier"));
    Display* reader = XOpenDisplay(nullptr);
    ASSERT_NE(reader, nullptr);
    const Window requestor = XCreateSimpleWindow(reader, DefaultRootWindow(reader), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(reader, "VELL_TEST_FETCHED", False);
    // Asked for while we own the earlier text, and not yet answered: nothing has read our socket.
    XConvertSelection(reader, XInternAtom(reader, selection.c_str(), False),
                      XInternAtom(reader, "UTF8_STRING", False), property, requestor, CurrentTime);
    XSync(reader, False);

    int served = 0;
    pasteboard->setOnTextServed([&served] { ++served; }, {0, ::getpid()});
    ASSERT_TRUE(pasteboard->writeText("later"));
    XEvent event;
    const double deadline = uptimeNow() + 60;
    while (!XCheckTypedWindowEvent(reader, requestor, SelectionNotify, &event) && uptimeNow() < deadline) {
        pasteboard->changeCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(event.type, SelectionNotify);
    ASSERT_NE(event.xselection.property, None);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* raw = nullptr;
    XGetWindowProperty(reader, requestor, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count,
                       &after, &raw);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), count), "earlier");
    XFree(raw);
    EXPECT_EQ(served, 0) << "the earlier text's read counted for the new text";

    EXPECT_EQ(fetchAs(*pasteboard, reader, requestor, selection), "later");
    EXPECT_EQ(served, 1);
    XCloseDisplay(reader);
}

// A bare Xlib requestor asking for MULTIPLE (UTF8_STRING and a type we do not hold) and
// TIMESTAMP, for what the worker never asks.
struct MultipleAnswer {
    std::vector<Atom> pairs;
    std::string text;
    long timestampUnits = 0;
    Atom utf8 = None, missing = None;
};

MultipleAnswer askMultiple(const std::string& selection) {
    MultipleAnswer answer;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return answer;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom target = XInternAtom(display, selection.c_str(), False);
    const Atom multiple = XInternAtom(display, "MULTIPLE", False);
    const Atom pairType = XInternAtom(display, "ATOM_PAIR", False);
    const Atom list = XInternAtom(display, "VELL_TEST_LIST", False);
    const Atom first = XInternAtom(display, "VELL_TEST_FIRST", False);
    const Atom second = XInternAtom(display, "VELL_TEST_SECOND", False);
    answer.utf8 = XInternAtom(display, "UTF8_STRING", False);
    answer.missing = XInternAtom(display, "image/x-absent", False);
    const Atom request[] = {answer.utf8, first, answer.missing, second};
    XChangeProperty(display, window, list, pairType, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(request), 4);
    auto convert = [&](Atom what, Atom into) {
        XConvertSelection(display, target, what, into, window, CurrentTime);
        XEvent event;
        do {
            XNextEvent(display, &event);
        } while (event.type != SelectionNotify);
        return event.xselection.property;
    };
    auto read = [&](Atom property, long& format) {
        Atom type = None;
        int unitFormat = 0;
        unsigned long count = 0, after = 0;
        unsigned char* raw = nullptr;
        XGetWindowProperty(display, window, property, 0, 1 << 16, False, AnyPropertyType, &type, &unitFormat,
                           &count, &after, &raw);
        format = unitFormat;
        std::vector<unsigned long> units;
        std::string text;
        if (raw != nullptr && unitFormat == 32)
            units.assign(reinterpret_cast<unsigned long*>(raw),
                         reinterpret_cast<unsigned long*>(raw) + count);
        if (raw != nullptr && unitFormat == 8) text.assign(reinterpret_cast<char*>(raw), count);
        if (raw != nullptr) XFree(raw);
        return std::pair{units, text};
    };
    long format = 0;
    if (convert(multiple, list) == list) {
        answer.pairs.clear();
        for (const unsigned long unit : read(list, format).first)
            answer.pairs.push_back(unit);
        answer.text = read(first, format).second;
    }
    const Atom stamp = XInternAtom(display, "VELL_TEST_STAMP", False);
    if (convert(XInternAtom(display, "TIMESTAMP", False), stamp) == stamp) {
        const auto units = read(stamp, format).first;
        answer.timestampUnits = format == 32 ? static_cast<long>(units.size()) : 0;
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return answer;
}

// A reader's request that a round trip of the owner's connection read off the socket outside the
// main loop (looking up the reader's client) still wakes the main loop and is answered.
TEST(X11SelectionOwner, TheMainLoopAnswersARequestAlreadyReadOffTheSocket) {
    const std::string selection = testing::privateSelection();
    auto pasteboard = PasteboardWriter::open(selection);
    GMainContext* context = g_main_context_new();
    pasteboard->attach(context);
    ASSERT_TRUE(pasteboard->writeText("hello"));

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window requestor = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(display, XInternAtom(display, selection.c_str(), False),
                      XInternAtom(display, "UTF8_STRING", False),
                      XInternAtom(display, "VELL_TEST_FETCHED", False), requestor, CurrentTime);
    // Once this returns the server has sent the owner its request.
    XSync(display, False);
    pasteboard->setOnTextServed([] {}, {requestor, std::nullopt});

    XEvent event;
    bool answered = false;
    const double deadline = uptimeNow() + 10;
    while (!answered && uptimeNow() < deadline) {
        g_main_context_iteration(context, FALSE);
        answered = XCheckTypedWindowEvent(display, requestor, SelectionNotify, &event) != 0;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(answered) << "the request waited in Xlib's queue";
    if (answered) {
        EXPECT_NE(event.xselection.property, static_cast<Atom>(None));
    }
    XCloseDisplay(display);
    pasteboard.reset();
    g_main_context_unref(context);
}

TEST(X11SelectionOwner, MultipleAnswersEachPairAndRefusesWhatItLacks) {
    const std::string selection = testing::privateSelection();
    const auto pasteboard = PasteboardWriter::open(selection);
    int served = 0;
    pasteboard->setOnTextServed([&served] { ++served; }, {0, ::getpid()});
    ASSERT_TRUE(pasteboard->writeText("both"));
    const MultipleAnswer answer = serving(*pasteboard, [selection] { return askMultiple(selection); });
    ASSERT_EQ(answer.pairs.size(), 4u);
    EXPECT_EQ(answer.pairs[0], answer.utf8);
    EXPECT_NE(answer.pairs[1], static_cast<Atom>(None));
    EXPECT_EQ(answer.pairs[2], answer.missing);
    EXPECT_EQ(answer.pairs[3], static_cast<Atom>(None)) << "a type we do not hold is refused in its pair";
    EXPECT_EQ(answer.text, "both");
    EXPECT_EQ(answer.timestampUnits, 1);
    EXPECT_EQ(served, 1);
}

} // namespace
} // namespace vell
