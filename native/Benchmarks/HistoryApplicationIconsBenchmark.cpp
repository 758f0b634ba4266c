// The history's application icons for a full request of 24 names with a warm icon theme: 12
// installed desktop entries with themed icons (48 and 128 px drawn at 64), 4 running windows with
// their own icons and 8 names that match nothing (the longest search), each encoded as a PNG data
// URL. Run under scripts/test-x11. Goal: under 100 ms.
#include "BriefRun.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace vell;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed by the end of the statement and can
// be read as soon as the function returns.
void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The colour is packed as 0xRRGGBBAA, so the low byte is alpha. Only GdkPixbuf is used, which
// needs no display, so this can run before gtk_init_check.
void writePNG(const fs::path& path, int side, guint32 rgba) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
    gdk_pixbuf_fill(pixbuf, rgba);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// The 24 names; the fixture (entries, theme, windows) is made once, before GTK starts.
const std::vector<std::string>& fixtureNames() {
    static const std::vector<std::string> names = [] {
        // mkdtemp overwrites the six X characters in place, so the string must be writable and
        // afterwards holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "vell-icons-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // XDG_DATA_HOME has to be set before GLib first asks for the user data folder, because
        // GLib keeps its first answer for the life of the process.
        const fs::path data = fs::path(pattern) / "data";
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        writeFile(data / "icons/hicolor/index.theme",
                  "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,128x128/apps\n\n[48x48/apps]\nSize=48\n"
                  "Type=Fixed\n\n[128x128/apps]\nSize=128\nType=Fixed\n");
        std::vector<std::string> made;
        for (int i = 0; i < 12; ++i) {
            const std::string id = "bench-app-" + std::to_string(i);
            const int side = i % 2 == 0 ? 48 : 128;
            // The added term steps the blue byte alone: entry 0 has cc and entry 11 has d7, with
            // no carry into green and alpha still ff. Even entries go to the 48 px folder and odd
            // ones to the 128 px folder, six each.
            writePNG(data / "icons/hicolor" / (std::to_string(side) + "x" + std::to_string(side)) / "apps" /
                         (id + ".png"),
                     side, 0x3366ccffU + static_cast<guint32>(i) * 0x100U);
            // GLib drops a desktop entry whose Exec program is not found on PATH, so the entry
            // names the standard command true.
            writeFile(data / "applications" / (id + ".desktop"),
                      "[Desktop Entry]\nType=Application\nExec=true\nName=Bench App " + std::to_string(i) +
                          "\nIcon=" + id + "\n");
            made.push_back("Bench App " + std::to_string(i));
        }
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            std::fprintf(stderr, "no X display: run under scripts/test-x11\n");
            std::exit(1);
        }
        for (int i = 0; i < 4; ++i) {
            const std::string className = "BenchWindow" + std::to_string(i);
            const Window window =
                XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
            // The four windows share one instance name and differ in their class, and the class is
            // what goes into the list of names. They are never mapped; only their properties
            // matter.
            XClassHint hint{const_cast<char*>("benchwindow"), const_cast<char*>(className.c_str())};
            XSetClassHint(display, window, &hint);
            // Xlib takes format 32 data as an array of C longs, even where a long has 64 bits. The
            // words are width, height, then one ARGB value per pixel: 2 + 128 * 128 = 16,386.
            std::vector<unsigned long> words = {128, 128};
            words.insert(words.end(), 128 * 128, 0xff20a040UL);
            XChangeProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(words.data()),
                            static_cast<int>(words.size()));
            made.push_back(className);
        }
        // XSync waits until the server has handled the requests, so the windows and their
        // properties exist before GTK opens its own connection.
        XSync(display, False); // the connection stays open: its windows are the running applications
        for (int i = 0; i < 8; ++i)
            made.push_back("No Such Application " + std::to_string(i));
        if (!gtk_init_check(nullptr, nullptr)) std::abort();
        return made;
    }();
    return names;
}

void BM_IconsForTwentyFourNames(benchmark::State& state) {
    // The first call builds the fixture, outside the timed loop; later repetitions get the same
    // names and windows back.
    const std::vector<std::string>& names = fixtureNames();
    // Warms the icon theme and the desktop-entry cache.
    std::size_t found = NativeParityHistoryPayloads::historyApplicationIcons(names)["icons"].size();
    for (auto _ : state) {
        nlohmann::json payload = NativeParityHistoryPayloads::historyApplicationIcons(names);
        found = payload["icons"].size();
        benchmark::DoNotOptimize(payload);
    }
    // The count comes from the last payload built. Read it beside the time, since a lookup that
    // finds fewer icons also has fewer to encode.
    state.counters["icons_found"] = static_cast<double>(found);
    state.counters["names"] = static_cast<double>(names.size());
}

BENCHMARK(BM_IconsForTwentyFourNames)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vell::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
