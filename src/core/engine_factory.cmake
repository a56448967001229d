# The engine wired to the real REST client and stream manager (make_trading_bot).
add_library(alpha_engine_factory STATIC ${CMAKE_CURRENT_LIST_DIR}/trading_bot_factory.cpp)
target_link_libraries(alpha_engine_factory
  PUBLIC alpha_engine alpha_api alpha_stream
  PRIVATE alpha_warnings)
