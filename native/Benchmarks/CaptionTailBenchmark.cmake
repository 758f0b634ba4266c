# The caption tail lives in the application library (Pango through GTK).
target_link_libraries(CaptionTailBenchmark PRIVATE VellNative)
