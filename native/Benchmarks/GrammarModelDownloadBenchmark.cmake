# Fetches from the loopback model hub of the download tests and installs into the application's code.
set(hub ${CMAKE_SOURCE_DIR}/native/Tests/VellNativeCore/Models)
target_sources(GrammarModelDownloadBenchmark PRIVATE ${hub}/ModelHubTestServer.cpp)
target_include_directories(GrammarModelDownloadBenchmark PRIVATE ${hub})
target_compile_definitions(GrammarModelDownloadBenchmark PRIVATE
  VELL_MODEL_HUB_SERVER_SCRIPT="${hub}/model_hub_server.py")
target_link_libraries(GrammarModelDownloadBenchmark PRIVATE VellNative OpenSSL::Crypto)
