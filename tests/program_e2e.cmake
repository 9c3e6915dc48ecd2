# The real program end to end on a private Xvfb, with the test account service, the test USB multiplexer,
# the simulated tablet and the driver host of the virtual bus and display driver.
if(IVRA_BUILD_TESTS AND TARGET ivra AND TARGET ivra_test_mux AND TARGET ivra_test_account_service
   AND TARGET IvraDisplayDriver AND TARGET ivrabus)
  find_package(X11 REQUIRED)
  # The wired tablet's road, and the connections page read from the window's item tree.
  foreach(_road tablet:tablet_usb_test connections:connections_page_test)
    string(REPLACE ":" ";" _road ${_road})
    list(GET _road 0 _name)
    list(GET _road 1 _source)
    ivra_add_tests(NAME program_e2e_${_name}_tests LABEL e2e TIMEOUT 300 RESOURCE_LOCK ivra_program
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/${_source}.cpp
                   LIBS ivra_test_mux ivra_companion_sim ivra_test_account_service ivra_utility
                        X11::X11 X11::Xrandr X11::Xtst)
    target_include_directories(program_e2e_${_name}_tests PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(program_e2e_${_name}_tests PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>"
      IVRA_DEVHOST_PATH="$<TARGET_FILE:ivra-devhost>" IVRA_BUS_DRIVER_PATH="$<TARGET_FILE:ivrabus>"
      IVRA_DISPLAY_DRIVER_PATH="$<TARGET_FILE:IvraDisplayDriver>"
      IVRA_DISPLAY_GUARD_PATH="$<TARGET_FILE:ivra-display-guard>")
    add_dependencies(program_e2e_${_name}_tests ivra ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard)
  endforeach()
endif()

# The tablet on Wi-Fi, found through a real avahi-daemon and picked on the devices page: run inside private
# namespaces with their own dbus-daemon and avahi-daemon (skips where they are refused).
if(IVRA_BUILD_TESTS AND TARGET ivra AND TARGET ivra_test_account_service AND TARGET IvraDisplayDriver
   AND TARGET ivrabus AND TARGET ivra_companion_sim)
  find_package(X11 REQUIRED)
  add_executable(program_e2e_tablet_wifi_tests ${CMAKE_CURRENT_SOURCE_DIR}/program_e2e/tablet_wifi_test.cpp)
  target_link_libraries(program_e2e_tablet_wifi_tests PRIVATE GTest::gtest_main ivra_companion_sim
                        ivra_test_account_service ivra_utility dns_sd X11::X11 X11::Xrandr X11::Xtst Threads::Threads)
  target_include_directories(program_e2e_tablet_wifi_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(program_e2e_tablet_wifi_tests PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>"
    IVRA_DEVHOST_PATH="$<TARGET_FILE:ivra-devhost>" IVRA_BUS_DRIVER_PATH="$<TARGET_FILE:ivrabus>"
    IVRA_DISPLAY_DRIVER_PATH="$<TARGET_FILE:IvraDisplayDriver>"
    IVRA_DISPLAY_GUARD_PATH="$<TARGET_FILE:ivra-display-guard>")
  add_dependencies(program_e2e_tablet_wifi_tests ivra ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard)
  add_test(NAME TabletWifiRoad.ATabletPickedOnTheDevicesPageGetsASessionOverWifi
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/direct_wifi/run.sh $<TARGET_FILE:program_e2e_tablet_wifi_tests>)
  set_tests_properties(TabletWifiRoad.ATabletPickedOnTheDevicesPageGetsASessionOverWifi PROPERTIES LABELS e2e TIMEOUT 300
                       SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" RESOURCE_LOCK ivra_program
                       ENVIRONMENT IVRA_NAMESPACE_TIMEOUT=280 COST ${IVRA_TEST_COST_PROGRAM})
endif()
