# The fuzz targets without libFuzzer, for the ordinary test builds (any compiler, with or
# without the sanitizers): every fuzz/fuzz_<name>.cpp is linked with replay_main.cpp into
# fuzz/replay_<name>, and the test replay_<name> runs it once over fuzz/corpus/<name>/ and,
# when there is one, fuzz/regressions/<name>/. The clang build of fuzz/CMakeLists.txt
# replays the same inputs through libFuzzer and fuzzes on top.
set(fuzz_dir ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB replay_sources CONFIGURE_DEPENDS ${fuzz_dir}/fuzz_*.cpp)
# A regressions directory made for a target that had none takes effect at the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fuzz_dir}/regressions)

add_library(nubrik_replay_main OBJECT ${fuzz_dir}/replay_main.cpp)

foreach(source ${replay_sources})
  get_filename_component(target ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" surface ${target})
  add_executable(replay_${surface} ${source} $<TARGET_OBJECTS:nubrik_replay_main>)
  target_link_libraries(replay_${surface} PRIVATE nubrik_core)
  set_target_properties(replay_${surface} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)

  # The seeds must be there; the runner fails on a missing or empty directory.
  set(inputs ${fuzz_dir}/corpus/${surface})
  if(EXISTS ${fuzz_dir}/regressions/${surface})
    list(APPEND inputs ${fuzz_dir}/regressions/${surface})
  endif()
  add_test(NAME replay_${surface} COMMAND replay_${surface} ${inputs})
  set_tests_properties(replay_${surface} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()

# The runner itself: it refuses what would replay nothing and counts what it ran.
if(TARGET replay_config)
  add_test(NAME replay_runner_checks
    COMMAND bash ${fuzz_dir}/replay-check.sh $<TARGET_FILE:replay_config> ${CMAKE_CURRENT_BINARY_DIR}/replay-check)
  set_tests_properties(replay_runner_checks PROPERTIES LABELS fuzz)
endif()
