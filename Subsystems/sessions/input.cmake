# Input injection: the injectors reach the screen through the platform's input and window facilities; the
# X test clients of the input tests use XInput2 and xkbcommon for the text they read back.
find_package(X11 REQUIRED)
target_link_libraries(ivra_sessions_deps INTERFACE ivra_platform_input ivra_platform_display ivra_platform_windows X11::X11)
if(TARGET sessions_tests)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IVRA_INPUT_TEST_XKB REQUIRED IMPORTED_TARGET xkbcommon)
  target_link_libraries(sessions_tests PRIVATE ivra_platform_display_testing X11::Xi PkgConfig::IVRA_INPUT_TEST_XKB)
endif()
