# The cleanup client and the scripted worker that answers it at once.
target_link_libraries(NativeGrammarWorkerClientBenchmark PRIVATE VellNative)
if(TARGET ScriptedCleanupWorker)
  add_dependencies(NativeGrammarWorkerClientBenchmark ScriptedCleanupWorker)
endif()
