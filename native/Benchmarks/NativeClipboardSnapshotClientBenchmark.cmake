# The snapshot client and the selection owner that holds the text it reads.
target_link_libraries(NativeClipboardSnapshotClientBenchmark PRIVATE VellNative VellPlatformClipboard)
target_compile_definitions(NativeClipboardSnapshotClientBenchmark PRIVATE VELL_APP_DIR="${VELL_APP_DIR}")
add_dependencies(NativeClipboardSnapshotClientBenchmark VellNativeClipboardWorker)
