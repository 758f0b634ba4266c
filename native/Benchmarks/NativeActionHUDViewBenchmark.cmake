# The recording widget's drawing lives in the application library (Cairo and Pango through GTK).
target_link_libraries(NativeActionHUDViewBenchmark PRIVATE VellNative)
