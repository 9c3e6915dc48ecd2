# The virtual monitor streamed through the real video pipeline: ivra-vmbench (a test and benchmark
# program, not installed) and the test that decodes what it wrote.
add_executable(ivra-vmbench ${CMAKE_CURRENT_SOURCE_DIR}/virtual_monitor/ivra_vmbench.cpp)
target_link_libraries(ivra-vmbench PRIVATE ivra_video)

find_package(X11 REQUIRED)
ivra_add_tests(NAME virtual_monitor_stream_tests LABEL video TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/virtual_monitor/virtual_monitor_stream_test.cpp
  LIBS ivra_platform_process ivra_platform_devices X11::X11 X11::Xrandr)
add_dependencies(virtual_monitor_stream_tests ivra-vmbench ivra-devhost IvraDisplayDriver ivra-display-guard ivra-xanimate)
target_compile_definitions(virtual_monitor_stream_tests PRIVATE
  IVRA_VMBENCH="$<TARGET_FILE:ivra-vmbench>"
  IVRA_XANIMATE="$<TARGET_FILE:ivra-xanimate>"
  IVRA_DEVHOST_PATH="$<TARGET_FILE:ivra-devhost>"
  IVRA_DISPLAY_DRIVER_PATH="$<TARGET_FILE:IvraDisplayDriver>"
  IVRA_DISPLAY_GUARD_PATH="$<TARGET_FILE:ivra-display-guard>")
