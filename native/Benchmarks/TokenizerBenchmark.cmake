# Generates its files with the tests' fixture helper.
target_link_libraries(TokenizerBenchmark PRIVATE VellPlatformTokenizer)
target_include_directories(TokenizerBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
