# The real application on the X server of DISPLAY, driven from the keyboard through XTest.
pkg_check_modules(IDLE_FOOTPRINT_BENCH_X11 REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(IdleFootprintBenchmark PRIVATE PkgConfig::IDLE_FOOTPRINT_BENCH_X11)
target_include_directories(IdleFootprintBenchmark PRIVATE ${CMAKE_SOURCE_DIR}/native/Tests)
target_compile_definitions(IdleFootprintBenchmark PRIVATE VELL_APP_DIR="${VELL_APP_DIR}"
  VELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
foreach(program VellNativeApp VellBrandResources VellNativeAudioWorker)
  if(TARGET ${program})
    add_dependencies(IdleFootprintBenchmark ${program})
  endif()
endforeach()
