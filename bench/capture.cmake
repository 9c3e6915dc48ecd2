# Capture + convert + encode per frame against ffmpeg's x11grab on the same display:
# bench/compare_capture_ffmpeg.sh runs ivra-capbench and ivra-xanimate (built with the tests); the target
# below runs it from the build folder.
if(TARGET ivra-capbench)
  add_custom_target(bench-capture
    COMMAND ${CMAKE_SOURCE_DIR}/bench/compare_capture_ffmpeg.sh ${CMAKE_BINARY_DIR} 10
    DEPENDS ivra-capbench ivra-xanimate USES_TERMINAL)
endif()
