# The virtual monitors of the main program: the driver client, the shared-surface reader, the image source
# and the display controller, against a scripted driver and against the real driver in its driver host.
set(_vm ${CMAKE_CURRENT_LIST_DIR})
ivra_add_tests(NAME virtual_monitor_tests LABEL video RESOURCE_LOCK ivra_shared_textures
  SOURCES ${_vm}/driver_client_test.cpp ${_vm}/surface_reader_test.cpp ${_vm}/controller_test.cpp
  LIBS ivra_video ivra_platform_display)

if(NOT IVRA_SANITIZE)
  # The map and the loops once more under ThreadSanitizer (the client's unit instrumented; its object takes
  # precedence over the library's).
  ivra_tsan_environment(_tsan_env NAME virtual_monitor OPTIONS halt_on_error=1)
  ivra_add_tests(NAME virtual_monitor_tsan_tests LABEL video RESOURCE_LOCK ivra_shared_textures ENVIRONMENT ${_tsan_env}
    SOURCES ${_vm}/map_tsan_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../../Ivra_DisplayDriverInterface.cpp
      ${CMAKE_CURRENT_LIST_DIR}/../../Ivra_DXGISharedSurface.cpp
    LIBS ivra_video)
  target_compile_options(virtual_monitor_tsan_tests PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(virtual_monitor_tsan_tests PRIVATE -fsanitize=thread)
endif()

find_package(X11 REQUIRED)
ivra_add_tests(NAME virtual_monitor_driver_tests LABEL video TIMEOUT 240 RESOURCE_LOCK ivra_shared_textures
  SOURCES ${_vm}/virtual_monitor_driver_test.cpp
  LIBS ivra_video ivra_platform_display ivra_platform_process X11::X11 X11::Xrandr)
add_dependencies(virtual_monitor_driver_tests ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard)
target_compile_definitions(virtual_monitor_driver_tests PRIVATE
  IVRA_DEVHOST_PATH="$<TARGET_FILE:ivra-devhost>"
  IVRA_BUS_DRIVER_PATH="$<TARGET_FILE:ivrabus>"
  IVRA_DISPLAY_DRIVER_PATH="$<TARGET_FILE:IvraDisplayDriver>"
  IVRA_DISPLAY_GUARD_PATH="$<TARGET_FILE:ivra-display-guard>")
