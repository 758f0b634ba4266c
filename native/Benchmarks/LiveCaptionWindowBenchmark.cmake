# The ticker's caption window lives in the application library (Pango through GTK).
target_link_libraries(LiveCaptionWindowBenchmark PRIVATE VellNative)
