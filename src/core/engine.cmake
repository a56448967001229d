# The trading engine. It reaches the exchange only through the interfaces of
# exchange_api.h, so it builds and tests without the real clients; the production
# factory lives in its own target (alpha_engine_factory) that links them.
add_library(alpha_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/trading_bot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trading_bot_buy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trading_bot_cleanup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trading_bot_cycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trading_bot_recovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trading_bot_sell.cpp
)
target_link_libraries(alpha_engine PUBLIC alpha_core_base PRIVATE alpha_warnings)
