# The exchange's REST client and the two-factor verification handler.
add_library(alpha_api STATIC
  ${CMAKE_CURRENT_LIST_DIR}/api_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verification_handler.cpp
)
target_link_libraries(alpha_api
  PUBLIC alpha_core_base alpha_http
  PRIVATE PkgConfig::OATH alpha_warnings)
