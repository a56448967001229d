# libFuzzer targets for the parsers of outside input. Only clang has libFuzzer; the
# option ALPHA_FUZZ instruments all of the project's code for coverage. Build and run
# in a directory of their own:
#   CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DALPHA_FUZZ=ON -DALPHA_BUILD_GUI=OFF \
#     -DALPHA_BUILD_BENCH=OFF
#   cmake --build build/fuzz --target decimal_fuzz json_fuzz reply_fuzz
#   mkdir -p /tmp/reply_corpus
#   build/fuzz/tests/reply_fuzz -max_total_time=60 /tmp/reply_corpus tests/fuzz/seeds/reply
if(ALPHA_FUZZ)
  set(decimal_fuzz_libs alpha_common)
  set(json_fuzz_libs alpha_common)
  set(reply_fuzz_libs alpha_api alpha_stream)
  foreach(fuzz_target IN ITEMS decimal_fuzz json_fuzz reply_fuzz)
    add_executable(${fuzz_target} ${CMAKE_CURRENT_LIST_DIR}/${fuzz_target}.cpp)
    target_link_options(${fuzz_target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${fuzz_target} PRIVATE ${${fuzz_target}_libs} alpha_warnings)
  endforeach()
endif()
