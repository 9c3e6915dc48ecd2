# Remote desktop: the listener port on the home router (UPnP by miniupnpc, NAT-PMP by libnatpmp, since the
# system's DNS-SD compatibility library has no port mapping), this PC's device record published to the
# account services, and the device web socket's pushes (device lists, relay joins).
find_library(IVRA_MINIUPNPC_LIBRARY miniupnpc REQUIRED)
find_library(IVRA_NATPMP_LIBRARY natpmp REQUIRED)
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions_deps INTERFACE ivra_web ${IVRA_MINIUPNPC_LIBRARY} ${IVRA_NATPMP_LIBRARY})
endif()

file(GLOB IVRA_SESSIONS_PUBLISH_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/publish_*_test.cpp)
# The publish tests are part of sessions_tests (the folder's glob); they talk to the test account service.
if(IVRA_SESSIONS_PUBLISH_TESTS AND TARGET sessions_tests)
  target_link_libraries(sessions_tests PRIVATE ivra_test_account_service)
endif()
