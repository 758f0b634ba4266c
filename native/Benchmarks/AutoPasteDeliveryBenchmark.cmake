# The auto-paste controller on a private desktop, with the clipboard worker and the paste target;
# the recorder with the audio worker, and the recognition client with the scripted-runtime worker.
pkg_check_modules(AUTO_PASTE_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(AutoPasteDeliveryBenchmark PRIVATE VellNative PkgConfig::AUTO_PASTE_BENCH_X11)
target_include_directories(AutoPasteDeliveryBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
target_compile_definitions(AutoPasteDeliveryBenchmark PRIVATE VELL_APP_DIR="${VELL_APP_DIR}"
  VELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(AutoPasteDeliveryBenchmark VellNativeClipboardWorker VellNativeAudioWorker)
foreach(program PasteTarget ScriptedRuntimeRecognitionWorker)
  if(TARGET ${program})
    add_dependencies(AutoPasteDeliveryBenchmark ${program})
  endif()
endforeach()
