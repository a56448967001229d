# The stream manager: public trades and private execution reports over WebSockets.
add_library(alpha_stream STATIC
  ${CMAKE_CURRENT_LIST_DIR}/websocket_manager.cpp
)
target_link_libraries(alpha_stream PUBLIC alpha_core_base alpha_ws PRIVATE alpha_warnings)
# g++ 12 at -O2 wrongly reports coroutine frames as freed with a mismatched delete.
target_compile_options(alpha_stream PRIVATE -Wno-mismatched-new-delete)
