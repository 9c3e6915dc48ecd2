# The program as the session-launcher service runs it: started as the service identity into the console
# session of a login manager of the test's own, signed in by the console user's browser answer, ended by
# the service's stop.
find_package(X11 REQUIRED)
ivra_add_tests(NAME e2e_service_mode_tests LABEL e2e TIMEOUT 240 RESOURCE_LOCK ivra_program
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/service_mode_test.cpp
  LIBS ivra_web ivra_utility ivra_test_account_service ivra_platform_services ivra_platform_process
    ivra_platform_registry X11::X11 X11::Xtst)
if(TARGET e2e_service_mode_tests)
  target_include_directories(e2e_service_mode_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(e2e_service_mode_tests PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>"
    IVRA_SESSION_LAUNCHER_PATH="$<TARGET_FILE:ivra-session-launcher>"
    IVRA_FAKE_LOGIND_PATH="$<TARGET_FILE:ivra-fake-logind>")
  add_dependencies(e2e_service_mode_tests ivra ivra-session-launcher ivra-fake-logind)
endif()
