find_package(X11 REQUIRED)
# The display driver's tests: the control interface as tables, the driver under a private wide Xvfb
# (monitors, frames into the shared texture, the hardware cursor), and through ivra-devhost with the bus
# (plug-in, unplug, crash of either host, a refused caller).
ivra_add_tests(NAME display_driver_tests LABEL drivers TIMEOUT 180 RESOURCE_LOCK ivra_shared_textures
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_driver_test.cpp ${CMAKE_CURRENT_LIST_DIR}/display_host_test.cpp
  LIBS ivra_display_driver_core ivra_utility ivra_platform_devices ivra_platform_process X11::X11 X11::Xrandr X11::Xtst)
add_dependencies(display_driver_tests ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard)
target_compile_definitions(display_driver_tests PRIVATE
  IVRA_DEVHOST_PATH="$<TARGET_FILE:ivra-devhost>"
  IVRA_BUS_DRIVER_PATH="$<TARGET_FILE:ivrabus>"
  IVRA_DISPLAY_DRIVER_PATH="$<TARGET_FILE:IvraDisplayDriver>"
  IVRA_DISPLAY_GUARD_PATH="$<TARGET_FILE:ivra-display-guard>")
# The same tests once more in one process, one private X server after another: the driver's connections
# must follow each server, as they follow an X server that restarts.
if(IVRA_BUILD_TESTS)
  add_test(NAME drivers.display_driver_one_process COMMAND display_driver_tests)
  set_tests_properties(drivers.display_driver_one_process PROPERTIES LABELS drivers TIMEOUT 300
    RESOURCE_LOCK ivra_shared_textures)
endif()
