# The health dictionary is the dictation controller's, in the application library.
target_link_libraries(NativeHealthBenchmark PRIVATE VellNative)
