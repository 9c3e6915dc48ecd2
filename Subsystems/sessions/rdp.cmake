# Remote desktop: the session manager, its listener and outgoing connections, the allow list, the
# account user and the PKI delegate (sources in rdp/, compiled into ivra_sessions by the folder's glob).
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions PUBLIC ivra_web ivra_machine_identity)
endif()

# The account user against the test account service.
if(TARGET ivra_sessions)
  ivra_add_tests(NAME sessions_rdp_service_tests LABEL sessions
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rdp/tests/account_service_test.cpp
                 LIBS ivra_sessions ivra_test_account_service)
endif()
