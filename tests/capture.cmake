# Capture of a real X display end to end: ivra-capbench (a test and benchmark program, not installed),
# the animation it is measured on, and the test that decodes what it wrote.
find_package(X11 REQUIRED)
add_executable(ivra-capbench ${CMAKE_CURRENT_SOURCE_DIR}/capture/ivra_capbench.cpp)
target_link_libraries(ivra-capbench PRIVATE ivra_video)
add_executable(ivra-xanimate ${CMAKE_CURRENT_SOURCE_DIR}/capture/ivra_xanimate.cpp)
target_link_libraries(ivra-xanimate PRIVATE X11::X11)

ivra_add_tests(NAME capture_stream_tests LABEL video
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture/capture_stream_test.cpp LIBS X11::X11 X11::Xrandr)
target_compile_definitions(capture_stream_tests PRIVATE IVRA_CAPBENCH="$<TARGET_FILE:ivra-capbench>")
target_include_directories(capture_stream_tests PRIVATE ${CMAKE_SOURCE_DIR})
add_dependencies(capture_stream_tests ivra-capbench)
