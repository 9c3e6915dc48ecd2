# Input injection: the X11 calls of the injectors, and the X test clients of the input tests (XInput2,
# xkbcommon for the text they read back).
find_package(X11 REQUIRED)
target_link_libraries(ivra_sessions PUBLIC ivra_platform_input ivra_platform_display X11::X11)
if(TARGET sessions_tests)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IVRA_INPUT_TEST_XKB REQUIRED IMPORTED_TARGET xkbcommon)
  target_link_libraries(sessions_tests PRIVATE ivra_platform_display_testing X11::Xi PkgConfig::IVRA_INPUT_TEST_XKB)
endif()
