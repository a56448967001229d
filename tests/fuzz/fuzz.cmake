# libFuzzer targets for the parsers of outside input. Only clang has libFuzzer, so
# a g++ build skips them. Build and run in a directory of their own:
#   CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DALPHA_BUILD_BENCH=OFF
#   cmake --build build/fuzz --target decimal_fuzz json_fuzz
#   mkdir -p /tmp/decimal_corpus
#   build/fuzz/tests/decimal_fuzz -max_total_time=60 /tmp/decimal_corpus tests/fuzz/seeds/decimal
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  foreach(fuzz_target IN ITEMS decimal_fuzz json_fuzz)
    # The sources are compiled in so that the code under test carries the fuzzer's
    # coverage instrumentation.
    add_executable(${fuzz_target} ${CMAKE_CURRENT_LIST_DIR}/${fuzz_target}.cpp
      ${PROJECT_SOURCE_DIR}/src/common/decimal.cpp
      ${PROJECT_SOURCE_DIR}/src/common/json_util.cpp)
    target_include_directories(${fuzz_target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${fuzz_target} PRIVATE -fsanitize=fuzzer,address,undefined
      -fno-omit-frame-pointer)
    target_link_options(${fuzz_target} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${fuzz_target} PRIVATE Boost::headers nlohmann_json::nlohmann_json
      alpha_warnings)
  endforeach()
endif()
