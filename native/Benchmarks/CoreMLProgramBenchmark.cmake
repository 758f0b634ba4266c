# Measures the platform runtime's loader.
target_link_libraries(CoreMLProgramBenchmark PRIVATE VellCoreMLProgram)
