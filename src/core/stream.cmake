# The stream manager: public trades and private execution reports over WebSockets.
add_library(alpha_stream STATIC
  ${CMAKE_CURRENT_LIST_DIR}/stream_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket_manager.cpp
)
target_link_libraries(alpha_stream PUBLIC alpha_core_base alpha_ws PRIVATE alpha_warnings)
