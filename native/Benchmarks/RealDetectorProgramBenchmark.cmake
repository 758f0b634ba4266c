# The real compiled detector program from the voice-activity tests' fixtures, through the runtime.
target_link_libraries(RealDetectorProgramBenchmark PRIVATE VellSpeechRuntime)
target_compile_definitions(RealDetectorProgramBenchmark PRIVATE
  VELL_REAL_DETECTORS="${CMAKE_SOURCE_DIR}/native/Tests/VellPlatform/SpeechRuntime/Fixtures/silero-vad")
