# The real worker executable on the test sound server; the test helpers start its peers.
target_include_directories(AudioWorkerCaptureBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
target_compile_definitions(AudioWorkerCaptureBenchmark PRIVATE VELL_APP_DIR="${VELL_APP_DIR}")
add_dependencies(AudioWorkerCaptureBenchmark VellNativeAudioWorker)
