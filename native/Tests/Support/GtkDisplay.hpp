#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

namespace vell::test {

// Opens GTK on the test X server. Once, with the whole suite running, GTK failed to open a
// display that every other test reached; a failed attempt leaves GTK able to try again, so it
// does for up to two seconds before the test is failed.
inline bool openGtkDisplay() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (gtk_init_check(nullptr, nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

} // namespace vell::test
