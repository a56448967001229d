# The window. Widget-free logic sits in alpha_gui_logic so tests can call it directly;
# alpha_gui is the window with every outside piece injected; alpha_gui_app binds the
# program's own pieces.
if(ALPHA_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Widgets Multimedia)

  add_library(alpha_gui_logic STATIC
    ${CMAKE_CURRENT_LIST_DIR}/bot_run.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gui_logic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/token_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/totp_code.cpp
  )
  target_link_libraries(alpha_gui_logic
    PUBLIC alpha_core_base Qt6::Core
    PRIVATE PkgConfig::OATH alpha_warnings)

  add_library(alpha_gui STATIC
    ${CMAKE_CURRENT_LIST_DIR}/main_window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window.h
    ${CMAKE_CURRENT_LIST_DIR}/run_control.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secret_field_guard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secret_panel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session_panel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signal_emitter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signal_emitter.h
    ${CMAKE_CURRENT_LIST_DIR}/token_panel.cpp
  )
  set_target_properties(alpha_gui PROPERTIES AUTOMOC ON)
  target_link_libraries(alpha_gui
    PUBLIC alpha_gui_logic Qt6::Widgets Qt6::Multimedia
    PRIVATE alpha_warnings)

  # The program's own wiring: real token download, session operations and engine.
  add_library(alpha_gui_app STATIC
    ${CMAKE_CURRENT_LIST_DIR}/engine_handle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gui_defaults.cpp
  )
  target_link_libraries(alpha_gui_app
    PUBLIC alpha_gui alpha_engine
    PRIVATE alpha_engine_factory alpha_frontend_logic alpha_http alpha_warnings)
endif()
