# The speech detector over the voice-activity runtime, with the tests' generated detector program.
target_link_libraries(VoiceActivityDetectorBenchmark PRIVATE VellNativeRecognitionWorkerLibrary)
target_include_directories(VoiceActivityDetectorBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
