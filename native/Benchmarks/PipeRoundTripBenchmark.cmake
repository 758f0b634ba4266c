# Talks to the test pipe peer.
if(TARGET VellPipePeer)
  add_dependencies(PipeRoundTripBenchmark VellPipePeer)
endif()
