# The GNOME Wayland road: capture, input and virtual monitors through the compositor's services, against a
# headless mutter (with pipewire and wireplumber on a private session bus) that each test starts and stops.
# ivra-wlprobe is the Wayland client on its screen (Qt's Wayland platform plugin).
find_package(Qt5 5.15 REQUIRED COMPONENTS Gui)
add_executable(ivra-wlprobe ${CMAKE_CURRENT_SOURCE_DIR}/mutter/ivra_wlprobe.cpp)
target_include_directories(ivra-wlprobe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(ivra-wlprobe PRIVATE Qt5::Gui)

ivra_add_tests(NAME mutter_capture_tests LABEL video TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mutter/mutter_capture_test.cpp LIBS ivra_platform_gfx_x11 ivra_platform_mutter)
target_compile_definitions(mutter_capture_tests PRIVATE IVRA_WLPROBE="$<TARGET_FILE:ivra-wlprobe>"
  IVRA_CAPBENCH="$<TARGET_FILE:ivra-capbench>")
add_dependencies(mutter_capture_tests ivra-wlprobe ivra-capbench)

ivra_add_tests(NAME mutter_input_tests LABEL platform TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mutter/mutter_input_test.cpp LIBS ivra_platform_input ivra_platform_clipboard
  ivra_platform_mutter)
target_compile_definitions(mutter_input_tests PRIVATE IVRA_WLPROBE="$<TARGET_FILE:ivra-wlprobe>")
add_dependencies(mutter_input_tests ivra-wlprobe)

# The capture benchmark's helper: a screen-cast stream of the compositor's monitor for GStreamer to read.
add_executable(ivra-mutter-node ${CMAKE_CURRENT_SOURCE_DIR}/mutter/ivra_mutter_node.cpp)
target_link_libraries(ivra-mutter-node PRIVATE ivra_platform_mutter)

ivra_add_tests(NAME mutter_virtual_monitor_tests LABEL platform TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mutter/mutter_virtual_monitor_test.cpp LIBS ivra_platform_wdf ivra_platform_gfx_x11
  ivra_platform_mutter)
