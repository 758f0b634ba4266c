# The real application and scripts/run on the X server of DISPLAY.
pkg_check_modules(RUN_COMMAND_BENCH_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(RunCommandStartBenchmark PRIVATE PkgConfig::RUN_COMMAND_BENCH_X11)
target_include_directories(RunCommandStartBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
target_compile_definitions(RunCommandStartBenchmark PRIVATE VELL_APP_DIR="${VELL_APP_DIR}"
  VELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
if(TARGET QuendleApplication)
  add_dependencies(RunCommandStartBenchmark QuendleApplication)
endif()
