# Build speed: a faster linker and precompiled third-party headers. Both only change how
# long a build takes, never what it builds.

# lld links the many test programs in a fraction of GNU ld's time (most of a link of the
# sanitizer build is debug information).
option(ALPHA_LLD "Link with lld when it is installed" ON)
if(ALPHA_LLD)
  find_program(ALPHA_LLD_PROGRAM ld.lld)
  if(ALPHA_LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  else()
    message(STATUS "ld.lld not found (package lld): linking with the default linker")
  endif()
endif()

# Unity builds of the test programs: one translation unit per batch of a program's test
# files, so that the templates they all use (GoogleTest, GoogleMock, Qt, fmt, the
# project's own headers) are instantiated and compiled once per batch, not once per
# file. Off by default, because a change to one test file then compiles its whole batch;
# scripts/test turns it on. The default builds stay one file per unit, so that each file
# still compiles on its own there.
option(ALPHA_UNITY_TESTS "Compile each test program's files in batches" OFF)
# The same for the libraries and the simulator: most of every build's time is their files
# parsing and instantiating the same Asio, Beast, Qt and json templates.
option(ALPHA_UNITY_LIBS "Compile each library's files in batches" OFF)
# Files that take minutes alone: in a batch they would hold up the batch's other files.
# The simulator's server and the WebSocket client are two each, so that the halves compile
# side by side.
set(alpha_unity_alone src/net/ws/ws_connection.cpp src/net/ws/ws_connection_io.cpp
  sim/server.cpp sim/server_ws.cpp)

# In the sanitizer build the test programs and the simulator compile without UBSan's
# null and alignment checks and without AddressSanitizer's use-after-scope check (tests/
# and sim/ add these options): they are over a third of those files' compile time, every
# pointer use and every local of the Asio, Beast and GoogleTest templates getting one.
# The libraries under test keep every check, and AddressSanitizer stops at a null
# dereference anywhere.
set(alpha_test_sanitize_options "")
if(ALPHA_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(alpha_test_sanitize_options -fno-sanitize=null,alignment
    -fno-sanitize-address-use-after-scope)
endif()

# Precompiled headers: Asio, nlohmann/json, Boost.Multiprecision, fmt and GoogleTest are
# parsed again by nearly every translation unit, Qt by every one of the window's. One
# header per kind of target is compiled once and reused by all targets of that kind, so
# those targets must share its compile flags (CMake adds -Winvalid-pch, which
# -Werror turns into a failure when they do not). gcc only: the clang fuzz build
# compiles without them.
# Beast stays out: it is in two files only, and a larger header costs every user.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(ALPHA_PCH "Precompile the third-party headers" ON)
else()
  set(ALPHA_PCH OFF)
endif()

# ccache caches the users of a precompiled header only when told that the header's
# macros and time stamps are not its concern (the header itself is hashed).
if(ALPHA_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  set(CMAKE_CXX_COMPILER_LAUNCHER env
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

set(alpha_pch_headers
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <random> <set> <sstream>
  <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <boost/multiprecision/cpp_int.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>)
# GoogleTest only where the tests are built: a build without them needs no GoogleTest.
set(alpha_pch_test_library "")
if(BUILD_TESTING)
  list(APPEND alpha_pch_headers <gtest/gtest.h> <gmock/gmock.h>)
  set(alpha_pch_test_library GTest::gmock)
endif()
set(alpha_pch_qt_headers <QtCore> <QtGui> <QtWidgets>)

# The test peers' helpers include none of those headers (OpenSSL and the standard library
# only): the header's own inline code would cost each of their files more than it saves.
set(alpha_pch_skip alpha_test_support alpha_sim_test_client)

# Whether a target links Qt, directly or through one of the project's libraries.
function(alpha_links_qt target result)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  set(found OFF)
  foreach(library IN LISTS libraries)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
    if(library MATCHES "^Qt6::")
      set(found ON)
    elseif(TARGET ${library} AND NOT library MATCHES "::")
      alpha_links_qt(${library} nested)
      if(nested)
        set(found ON)
      endif()
    endif()
    if(found)
      break()
    endif()
  endforeach()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

function(alpha_collect_targets directory result)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    alpha_collect_targets(${child} nested)
    list(APPEND targets ${nested})
  endforeach()
  set(${result} ${targets} PARENT_SCOPE)
endfunction()

# A library that only carries a precompiled header for others to reuse. It links only
# what the header needs (and the project's warnings), so that its flags are those of
# every target of its kind.
function(alpha_pch_donor name)
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled header's own translation unit.\n")
  endif()
  add_library(${name} STATIC ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} alpha_warnings)
endfunction()

# The two definitions that the headers read and that only some targets get from their
# libraries (fmt's shared library, GoogleTest's threads): every user of a header gets
# both, with the values those libraries give them, so that one header fits all.
function(alpha_reuse_pch target donor)
  target_precompile_headers(${target} REUSE_FROM ${donor})
  target_compile_definitions(${target} PRIVATE FMT_SHARED GTEST_HAS_PTHREAD=1)
endfunction()

# Gives every compiled target of the project the precompiled header of its kind. Called
# once after all targets exist.
function(alpha_precompile_headers)
  if(NOT ALPHA_PCH)
    return()
  endif()
  alpha_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(plain_targets "")
  set(qt_targets "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR target IN_LIST alpha_pch_skip)
      continue()
    endif()
    alpha_links_qt(${target} qt)
    if(qt)
      list(APPEND qt_targets ${target})
    else()
      list(APPEND plain_targets ${target})
    endif()
  endforeach()

  alpha_pch_donor(alpha_pch Boost::headers nlohmann_json::nlohmann_json fmt::fmt
    ${alpha_pch_test_library})
  target_precompile_headers(alpha_pch PRIVATE ${alpha_pch_headers})
  foreach(target IN LISTS plain_targets)
    alpha_reuse_pch(${target} alpha_pch)
  endforeach()

  if(qt_targets)
    find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
    # gcc refuses the header where one of the macros it was made with is missing, so
    # this one sees the widgets' headers but has Qt Core's macro only, which every
    # target with Qt has.
    alpha_pch_donor(alpha_pch_qt Boost::headers nlohmann_json::nlohmann_json fmt::fmt
      ${alpha_pch_test_library} Qt6::Core)
    target_include_directories(alpha_pch_qt SYSTEM PRIVATE
      $<TARGET_PROPERTY:Qt6::Widgets,INTERFACE_INCLUDE_DIRECTORIES>)
    target_precompile_headers(alpha_pch_qt PRIVATE ${alpha_pch_headers} ${alpha_pch_qt_headers})
    foreach(target IN LISTS qt_targets)
      alpha_reuse_pch(${target} alpha_pch_qt)
    endforeach()
  endif()
endfunction()

# Up to 16 files a batch: every library and test program is one batch then. A second
# batch parses and instantiates the shared headers again (a seventh of the engine
# tests' compile time), and the two lanes of scripts/test give the parallelism.
function(alpha_unity_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Batches the library files when ALPHA_UNITY_LIBS is on; see ALPHA_UNITY_TESTS for the
# warning.
function(alpha_unity_libraries)
  if(NOT ALPHA_UNITY_LIBS)
    return()
  endif()
  set(directories src)
  if(BUILD_TESTING)
    list(APPEND directories sim)
  endif()
  foreach(directory IN LISTS directories)
    alpha_collect_targets(${PROJECT_SOURCE_DIR}/${directory} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        alpha_unity_batches(${target})
      endif()
    endforeach()
  endforeach()
  foreach(file IN LISTS alpha_unity_alone)
    if(file MATCHES "^sim/" AND NOT BUILD_TESTING)
      continue()
    endif()
    get_filename_component(directory ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${directory}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Batches the test programs' files when ALPHA_UNITY_TESTS is on. Called once after all
# targets exist. gcc's -Wsubobject-linkage takes a test file's anonymous namespace for a
# header's when the file is included into its batch, so it is off for those targets.
function(alpha_unity_test_programs)
  if(NOT ALPHA_UNITY_TESTS OR NOT BUILD_TESTING)
    return()
  endif()
  alpha_collect_targets(${PROJECT_SOURCE_DIR}/tests targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    alpha_unity_batches(${target})
  endforeach()
endfunction()
