# The live engine, the recognition client and the worker's own loop on scripted runtimes.
target_link_libraries(LiveSpeechPathBenchmark PRIVATE VellNative)
target_include_directories(LiveSpeechPathBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
add_dependencies(LiveSpeechPathBenchmark ScriptedRuntimeRecognitionWorker)
