# Direct mode: the packet format and envelope, the handshakes and the device listener (sources in direct/,
# compiled into ivra_sessions by the folder's glob); their tests run against the companion-device simulator
# of tests/peers/companion.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
# NAT-PMP for the router port mapping (the DNS-SD library here has no mapping call).
find_library(IVRA_NATPMP_LIBRARY natpmp REQUIRED)
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions_deps INTERFACE ivra_platform_power ivra_platform_topology OpenSSL::Crypto ${IVRA_NATPMP_LIBRARY})
endif()

file(GLOB IVRA_SESSIONS_DIRECT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/*_test.cpp)
if(IVRA_SESSIONS_DIRECT_TESTS)
  ivra_add_tests(NAME sessions_direct_tests LABEL sessions SOURCES ${IVRA_SESSIONS_DIRECT_TESTS}
                 LIBS ivra_sessions ivra_companion_sim ivra_test_mux ivra_platform_process)
  if(TARGET sessions_direct_tests)
    target_compile_definitions(sessions_direct_tests PRIVATE IVRA_TEST_MUXD_PATH="$<TARGET_FILE:ivra-test-muxd>")
    add_dependencies(sessions_direct_tests ivra-test-muxd)
  endif()
endif()

# The concurrency, session, listener and Wi-Fi tests once more under ThreadSanitizer, with the listener's own
# sources instrumented.
if(IVRA_BUILD_TESTS AND NOT IVRA_SANITIZE AND NOT IVRA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  file(GLOB _direct_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/direct/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/input/*.cpp)
  add_executable(sessions_direct_tsan_tests ${_direct_sources} ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/concurrency_test.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/session_test.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/backup_wifi_test.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/listener_test.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/wifi_test.cpp)
  target_compile_options(sessions_direct_tsan_tests PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(sessions_direct_tsan_tests PRIVATE -fsanitize=thread)
  target_link_libraries(sessions_direct_tsan_tests PRIVATE ivra_utility ivra_protocol ivra_platform_usb ivra_platform_power
                        ivra_platform_topology ivra_video ivra_platform_input ivra_platform_display X11::X11
                        ivra_companion_sim OpenSSL::Crypto ${IVRA_NATPMP_LIBRARY} GTest::gtest GTest::gtest_main Threads::Threads
                        # what the session's remote-desktop form calls (the delegate, the web manager)
                        ivra_sessions)
  ivra_tsan_environment(_tsan_env NAME sessions_direct OPTIONS halt_on_error=1
    SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/tsan.supp)
  gtest_discover_tests(sessions_direct_tsan_tests TEST_PREFIX "tsan."
    PROPERTIES LABELS sessions TIMEOUT 300 ENVIRONMENT "${_tsan_env}"
    DISCOVERY_TIMEOUT 60)
endif()
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions_deps INTERFACE ivra_platform_usb)
endif()
