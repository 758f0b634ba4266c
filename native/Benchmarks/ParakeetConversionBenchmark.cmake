# The Parakeet conversions live in the recognition worker's library.
target_link_libraries(ParakeetConversionBenchmark PRIVATE VellNativeRecognitionWorkerLibrary)
