# Wi-Fi discovery through a real avahi-daemon in private namespaces (skips where they are refused).
if(TARGET ivra_sessions AND TARGET ivra_companion_sim)
  add_executable(ivra-wifi-discovery-probe ${CMAKE_CURRENT_SOURCE_DIR}/direct_wifi/discovery_probe.cpp)
  target_link_libraries(ivra-wifi-discovery-probe PRIVATE ivra_sessions ivra_companion_sim dns_sd)
  add_test(NAME sessions.wifi_discovery_avahi
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/direct_wifi/run.sh $<TARGET_FILE:ivra-wifi-discovery-probe> 10.77.0.1)
  set_tests_properties(sessions.wifi_discovery_avahi PROPERTIES LABELS sessions TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
