# The exchange simulator: a library that tests start in-process, and the alpha-sim program.
# Beast lives in server.cpp only.
add_library(alpha_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/alpha_sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_cert.cpp
)
target_include_directories(alpha_sim PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(alpha_sim
  PUBLIC alpha_common
  PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto PkgConfig::OATH Threads::Threads alpha_warnings)

add_executable(alpha-sim ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(alpha-sim PRIVATE alpha_sim alpha_warnings)
