# The program end to end (after rds_session.cmake, whose X probe it uses): real `ivra` programs on private X servers against the test account service.
find_package(X11 REQUIRED)
if(IVRA_BUILD_TESTS AND TARGET ivra AND TARGET ivra-rds-xprobe AND TARGET ivra_test_account_service)
  ivra_add_tests(NAME program_e2e_rds_tests LABEL e2e TIMEOUT 300 RESOURCE_LOCK ivra_program
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/rds_pair_test.cpp
                 LIBS ivra_utility ivra_test_account_service ivra_platform_process X11::X11 X11::Xtst)
  target_include_directories(program_e2e_rds_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(program_e2e_rds_tests PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>"
    IVRA_RDS_XPROBE_PATH="$<TARGET_FILE:ivra-rds-xprobe>")
  add_dependencies(program_e2e_rds_tests ivra ivra-rds-xprobe)
  # Connect with code between two programs of two accounts.
  ivra_add_tests(NAME program_e2e_cwc_tests LABEL e2e TIMEOUT 300 RESOURCE_LOCK ivra_program
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/cwc_pair_test.cpp
                 LIBS ivra_utility ivra_test_account_service ivra_platform_process X11::X11 X11::Xtst)
  target_include_directories(program_e2e_cwc_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(program_e2e_cwc_tests PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>"
    IVRA_RDS_XPROBE_PATH="$<TARGET_FILE:ivra-rds-xprobe>")
  add_dependencies(program_e2e_cwc_tests ivra ivra-rds-xprobe)
endif()
