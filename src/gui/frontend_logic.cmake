# The window's logic that needs no widget: header parsing, config.json, the session
# import and start-up loading, the proxy check and the clock synchronisation.
add_library(alpha_frontend_logic STATIC
  ${CMAKE_CURRENT_LIST_DIR}/header_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_import.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frontend_hooks.cpp
)
target_link_libraries(alpha_frontend_logic PUBLIC alpha_http PRIVATE alpha_warnings)
