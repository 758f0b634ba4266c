# Measures OpenSSL's own SHA-256 beside ours.
target_link_libraries(ModelFileVerifyBenchmark PRIVATE OpenSSL::Crypto)
