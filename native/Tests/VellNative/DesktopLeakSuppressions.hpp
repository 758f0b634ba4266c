#pragma once

// Include once per test program that shows a web view: GTK, WebKit, fontconfig and the
// accessibility bridge keep process-lifetime caches that the leak checker reports; our own code
// is still checked. A program whose other libraries keep such caches too names them in
// VELL_MORE_LEAK_SUPPRESSIONS before the include.

#ifndef VELL_MORE_LEAK_SUPPRESSIONS
#define VELL_MORE_LEAK_SUPPRESSIONS ""
#endif

// clang-format off
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libgtk-3\nleak:libgdk-3\n"
           "leak:libfontconfig\nleak:libpango\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\n"
           "leak:libcairo\nleak:libharfbuzz\nleak:libatk\nleak:libX11\nleak:libepoxy\nleak:libpixman\n"
           "leak:libgdk_pixbuf\nleak:libsoup-3\nleak:libdbus-1\nleak:libatk-bridge\n"
           VELL_MORE_LEAK_SUPPRESSIONS;
}
// clang-format on
