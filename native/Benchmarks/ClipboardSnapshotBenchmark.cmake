# Runs the worker against the tests' scripted selection owner.
pkg_check_modules(X11_BENCHMARK REQUIRED IMPORTED_TARGET x11)
target_link_libraries(ClipboardSnapshotBenchmark PRIVATE PkgConfig::X11_BENCHMARK)
target_compile_definitions(ClipboardSnapshotBenchmark PRIVATE VELL_APP_DIR="${VELL_APP_DIR}")
if(TARGET ScriptedSelectionOwner)
  add_dependencies(ClipboardSnapshotBenchmark ScriptedSelectionOwner VellNativeClipboardWorker)
endif()
