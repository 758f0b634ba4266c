# Decodes with the Parakeet runtime over generated programs of the real sizes.
target_link_libraries(ParakeetRuntimeBenchmark PRIVATE VellSpeechRuntime VellCoreMLProgram)
