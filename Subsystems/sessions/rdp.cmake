# Remote desktop: the session manager, its listener and outgoing connections, the allow list, the
# account user and the PKI delegate (sources in rdp/, compiled into ivra_sessions by the folder's glob).
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions_deps INTERFACE ivra_web ivra_machine_identity)
endif()

# The account user against the test account service.
if(TARGET ivra_sessions)
  ivra_add_tests(NAME sessions_rdp_service_tests LABEL sessions
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rdp/tests/account_service_test.cpp
                 LIBS ivra_sessions ivra_test_account_service)
endif()

# The requests the manager passes on to its session, and their shut-down race, under ThreadSanitizer (the
# manager and the test instrumented, the rest of the program as it is; the resolution test is left out: the
# device session it makes joins its threads in code the sanitizer does not see).
if(TARGET sessions_tests)
  add_executable(sessions_rdp_tsan_tests ${CMAKE_CURRENT_SOURCE_DIR}/rdp/IvraRDP.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/rdp_forwarding_test.cpp)
  target_compile_options(sessions_rdp_tsan_tests PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sessions_rdp_tsan_tests PRIVATE -fsanitize=thread)
  target_link_libraries(sessions_rdp_tsan_tests PRIVATE ivra_sessions GTest::gtest GTest::gtest_main Threads::Threads)
  ivra_tsan_environment(_tsan_env NAME sessions_rdp OPTIONS halt_on_error=1)
  gtest_discover_tests(sessions_rdp_tsan_tests TEST_PREFIX "tsan." TEST_FILTER "RdpForwardingTest.*:-*Resolution*"
    PROPERTIES LABELS sessions TIMEOUT 120 ENVIRONMENT "${_tsan_env}" DISCOVERY_TIMEOUT 60)
endif()
