# The history payloads live in the application's library.
target_link_libraries(HistoryListPayloadBenchmark PRIVATE VellNative)
