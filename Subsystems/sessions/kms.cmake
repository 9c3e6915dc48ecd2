# Keyboard-and-mouse sharing and local input capture: the platform's input hooks (the sharing's
# transparent window is the program's, behind the overlay port). The X tests show the program's window.
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions_deps INTERFACE ivra_platform_hooks)
endif()
if(TARGET sessions_tests)
  target_link_libraries(sessions_tests PRIVATE ivra_app_gui)
endif()

# The hooks' event thread, the sharing and the captures under ThreadSanitizer (the rest of the program as
# it is), run with the X tests of the sharing.
if(TARGET sessions_tests)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(IVRA_KMS_TSAN_XKB REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11 xcb xcb-xkb)
  add_executable(sessions_kms_tsan_tests
    ${CMAKE_SOURCE_DIR}/Platform/hooks/hooks.cpp ${CMAKE_SOURCE_DIR}/Platform/hooks/keyboard_layout.cpp
    ${CMAKE_SOURCE_DIR}/Platform/input/keymap.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/kms/KMSManager.cpp ${CMAKE_CURRENT_SOURCE_DIR}/kms/Ivra_LocalInputCapture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/kms/KMSDesktopX11.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/kms_manager_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/kms_xvfb_test.cpp)
  target_compile_options(sessions_kms_tsan_tests PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sessions_kms_tsan_tests PRIVATE -fsanitize=thread)
  target_link_libraries(sessions_kms_tsan_tests PRIVATE ivra_app_gui ivra_sessions ivra_platform_display_testing PkgConfig::IVRA_KMS_TSAN_XKB GTest::gtest
    GTest::gtest_main Threads::Threads)
  ivra_tsan_environment(_tsan_env NAME sessions_kms SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/tests/kms_tsan.supp)
  gtest_discover_tests(sessions_kms_tsan_tests TEST_PREFIX "tsan." PROPERTIES LABELS sessions TIMEOUT 120
    ENVIRONMENT "${_tsan_env}"
    DISCOVERY_TIMEOUT 60)
endif()
