# The cleanup runtime's benchmark runs on a generated model and links the runtime.
if(TARGET VellGrammarModelFixture)
  target_link_libraries(GrammarRuntimeBenchmark PRIVATE VellNativeGrammar VellGrammarModelFixture)
  target_compile_definitions(GrammarRuntimeBenchmark PRIVATE VELL_APP_LIB_DIR="${VELL_APP_LIB_DIR}"
    VELL_APP_DIR="${VELL_APP_DIR}")
  add_dependencies(GrammarRuntimeBenchmark VellNativeEnhancementWorker)
else()
  set_target_properties(GrammarRuntimeBenchmark PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
