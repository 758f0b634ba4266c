# The auto-paste controller on a private desktop, with the clipboard worker and the paste target.
pkg_check_modules(AUTO_PASTE_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(AutoPasteDeliveryBenchmark PRIVATE VellNative PkgConfig::AUTO_PASTE_BENCH_X11)
target_compile_definitions(AutoPasteDeliveryBenchmark PRIVATE VELL_APP_DIR="${VELL_APP_DIR}"
  VELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(AutoPasteDeliveryBenchmark VellNativeClipboardWorker)
if(TARGET PasteTarget)
  add_dependencies(AutoPasteDeliveryBenchmark PasteTarget)
endif()
