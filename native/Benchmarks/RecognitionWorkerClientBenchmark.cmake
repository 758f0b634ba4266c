# The client in the application's library, against the worker's program on scripted runtimes.
target_link_libraries(RecognitionWorkerClientBenchmark PRIVATE VellNative)
target_include_directories(RecognitionWorkerClientBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
if(TARGET ScriptedRuntimeRecognitionWorker)
  add_dependencies(RecognitionWorkerClientBenchmark ScriptedRuntimeRecognitionWorker)
endif()
