# The icon lookups live in the application's library and draw through GTK.
pkg_check_modules(HISTORY_ICONS_BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 x11)
target_link_libraries(HistoryApplicationIconsBenchmark PRIVATE VellNative PkgConfig::HISTORY_ICONS_BENCH_GTK)
