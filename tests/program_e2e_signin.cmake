# The account road of the real program on a private X server: the keyboard's sign-in through the browser
# and a second start, the silent sign-in after a restart, and the tray's quit while signed in.
find_package(X11 REQUIRED)
ivra_add_tests(NAME e2e_signin_tests LABEL e2e TIMEOUT 240 RESOURCE_LOCK ivra_program
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/signin_test.cpp
  LIBS ivra_web ivra_utility ivra_test_account_service X11::X11 X11::Xtst)
if(TARGET e2e_signin_tests)
  target_include_directories(e2e_signin_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(e2e_signin_tests PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>"
    IVRA_TRAY_HOST_PATH="$<TARGET_FILE:ivra-tray-host>")
  add_dependencies(e2e_signin_tests ivra ivra-tray-host)
endif()
