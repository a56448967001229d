# Proxy addresses, the exchange interfaces and the loop primitives shared by the
# clients and the engine.
add_library(alpha_core_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/exchange_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxy_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
)
target_link_libraries(alpha_core_base PUBLIC alpha_common PRIVATE alpha_warnings)
