# The recorder in the application's library, against the tests' scripted audio worker.
target_link_libraries(MicrophoneRecorderBenchmark PRIVATE VellNative)
if(TARGET ScriptedAudioWorker)
  add_dependencies(MicrophoneRecorderBenchmark ScriptedAudioWorker)
endif()
