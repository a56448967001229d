# The program's version, shown by --version, in the log file's first lines and in the
# package. A VERSION file at the top of the tree wins (the release step writes it into a
# source archive, which has no history); else the checkout's history: the last tag
# vX.Y.Z as it is, or with "+gitN.HASH" for N commits after it; without a tag, the
# project's number with the commit count and hash. Computed when the tree is configured
# (scripts/package configures it every time).
function(alpha_version result)
  if(EXISTS ${PROJECT_SOURCE_DIR}/VERSION)
    file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION version LIMIT_COUNT 1)
    string(STRIP "${version}" version)
    set(${result} "${version}" PARENT_SCOPE)
    return()
  endif()
  set(version ${PROJECT_VERSION})
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --long --match "v[0-9]*"
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE failed
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND described MATCHES "^v([0-9][^-]*)-([0-9]+)-g([0-9a-f]+)$")
      set(version ${CMAKE_MATCH_1})
      if(NOT CMAKE_MATCH_2 EQUAL 0)
        string(APPEND version "+git${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      endif()
    else()
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE count_failed
        OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=10 HEAD
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE hash_failed
        OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT count_failed AND NOT hash_failed)
        string(APPEND version "+git${count}.${hash}")
      endif()
    endif()
  endif()
  set(${result} "${version}" PARENT_SCOPE)
endfunction()
