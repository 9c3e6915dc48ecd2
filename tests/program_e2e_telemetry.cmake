# The program's crash reports and analytics end to end, against the test collectors; its help and support
# links through a recording browser; its helper dialogs.
if(IVRA_BUILD_TESTS AND TARGET ivra AND TARGET ivra_test_account_service AND TARGET ivra_test_analytics_collector)
  find_package(X11 REQUIRED)
  ivra_add_tests(NAME e2e_telemetry_tests LABEL e2e TIMEOUT 300 RESOURCE_LOCK ivra_program
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/telemetry_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/support_links_test.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/helpers_test.cpp
    LIBS ivra_utility ivra_test_account_service ivra_test_analytics_collector ivra_platform_process X11::X11 X11::Xtst)
  if(TARGET e2e_telemetry_tests)
    target_include_directories(e2e_telemetry_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(e2e_telemetry_tests PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>"
      IVRA_TEST_WEB_SITE="${IVRA_PRODUCT_WEB_SITE}")
    add_dependencies(e2e_telemetry_tests ivra)
  endif()
endif()
