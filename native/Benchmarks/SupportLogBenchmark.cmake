# The support log lives in the application's library.
target_link_libraries(SupportLogBenchmark PRIVATE VellNative)
