# The Whisper runtime and the compiled-program runtime under it.
target_link_libraries(WhisperRuntimeBenchmark PRIVATE VellSpeechRuntime VellCoreMLProgram)
