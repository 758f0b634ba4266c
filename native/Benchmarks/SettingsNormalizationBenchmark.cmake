# The normalisation is the dictation controller's, in the application library.
target_link_libraries(SettingsNormalizationBenchmark PRIVATE VellNative)
