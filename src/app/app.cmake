# The program: the window, with its resources copied beside the executable.
if(ALPHA_BUILD_GUI)
  add_executable(alpha-bot ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(alpha-bot PRIVATE alpha_gui_app alpha_warnings)

  file(GLOB alpha_bot_resources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/resources/*)
  set(alpha_bot_resources_stamp ${CMAKE_CURRENT_BINARY_DIR}/alpha_bot_resources.stamp)
  add_custom_command(
    OUTPUT ${alpha_bot_resources_stamp}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources
            $<TARGET_FILE_DIR:alpha-bot>/resources
    COMMAND ${CMAKE_COMMAND} -E touch ${alpha_bot_resources_stamp}
    DEPENDS ${alpha_bot_resources}
    COMMENT "Copying resources beside alpha-bot")
  add_custom_target(alpha_bot_resources DEPENDS ${alpha_bot_resources_stamp})
  add_dependencies(alpha-bot alpha_bot_resources)
endif()
