# The runtime's kernels, the encoder generator its tests share, and OpenBLAS for the bare sgemm
# yardstick.
pkg_check_modules(KERNEL_BENCH_OPENBLAS REQUIRED IMPORTED_TARGET openblas)
target_link_libraries(CoreMLKernelBenchmark PRIVATE VellCoreMLProgram PkgConfig::KERNEL_BENCH_OPENBLAS)
target_include_directories(CoreMLKernelBenchmark PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../Tests/VellPlatform/CoreMLProgram)
