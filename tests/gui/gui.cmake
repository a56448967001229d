# The window's tests: widget-free logic as plain GoogleTest, the window itself under
# Qt's offscreen platform.
if(ALPHA_BUILD_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Widgets Test)
  add_executable(gui_logic_tests
    ${CMAKE_CURRENT_LIST_DIR}/bot_run_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gui_logic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/token_list_test.cpp
  )
  target_link_libraries(gui_logic_tests PRIVATE alpha_gui_logic alpha_test_support GTest::gtest_main
    alpha_warnings)
  gtest_discover_tests(gui_logic_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")

  # The window fixture and the QApplication entry, shared by the window's test programs.
  add_library(gui_window_test_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/qt_test_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_test_support.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window_test_support.h
  )
  target_compile_definitions(gui_window_test_support PUBLIC
    ALPHA_RESOURCE_DIR="${PROJECT_SOURCE_DIR}/resources")
  target_link_libraries(gui_window_test_support
    PUBLIC alpha_gui Qt6::Test GTest::gtest GTest::gmock
    PRIVATE alpha_warnings)

  add_executable(gui_window_tests ${CMAKE_CURRENT_LIST_DIR}/window_test.cpp)
  target_link_libraries(gui_window_tests PRIVATE gui_window_test_support alpha_warnings)
  # Offscreen platform, and Qt's own process-long allocations kept out of the leak report.
  gtest_discover_tests(gui_window_tests DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT
      "QT_QPA_PLATFORM=offscreen\;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
endif()

# The window with the real engine against the simulator, and the README's screenshot
# (run by hand under xvfb-run; not a test).
if(ALPHA_BUILD_GUI AND TARGET alpha_sim)
  add_library(gui_sim_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_harness.cpp)
  target_link_libraries(gui_sim_harness
    PUBLIC alpha_gui_app alpha_sim
    PRIVATE alpha_frontend_logic alpha_warnings)

  add_executable(gui_sim_tests ${CMAKE_CURRENT_LIST_DIR}/window_sim_test.cpp)
  target_link_libraries(gui_sim_tests PRIVATE
    gui_sim_harness gui_window_test_support alpha_warnings)
  gtest_discover_tests(gui_sim_tests DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180 ENVIRONMENT
      "QT_QPA_PLATFORM=offscreen\;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")

  add_executable(gui_screenshot ${CMAKE_CURRENT_LIST_DIR}/screenshot_main.cpp)
  target_compile_definitions(gui_screenshot PRIVATE
    ALPHA_RESOURCE_DIR="${PROJECT_SOURCE_DIR}/resources")
  target_link_libraries(gui_screenshot PRIVATE gui_sim_harness Qt6::Test alpha_warnings)
endif()
