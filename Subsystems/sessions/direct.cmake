# Direct mode: the packet format and envelope, the handshakes and the device listener (sources in direct/,
# compiled into ivra_sessions by the folder's glob); their tests run against the companion-device simulator
# of tests/peers/companion.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions PUBLIC ivra_platform_power ivra_platform_topology OpenSSL::Crypto)
endif()

file(GLOB IVRA_SESSIONS_DIRECT_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/direct/tests/*_test.cpp)
if(IVRA_SESSIONS_DIRECT_TESTS)
  ivra_add_tests(NAME sessions_direct_tests LABEL sessions SOURCES ${IVRA_SESSIONS_DIRECT_TESTS}
                 LIBS ivra_sessions ivra_companion_sim)
endif()
