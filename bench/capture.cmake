# Capture + convert + encode per frame against ffmpeg's x11grab on the same display:
# bench/compare_capture_ffmpeg.sh runs ivra-capbench and ivra-xanimate (built with the tests); the target
# below runs it from the build folder.
if(TARGET ivra-capbench)
  add_custom_target(bench-capture
    COMMAND ${CMAKE_SOURCE_DIR}/bench/compare_capture_ffmpeg.sh ${CMAKE_BINARY_DIR} 10
    DEPENDS ivra-capbench ivra-xanimate USES_TERMINAL)
endif()
# The same in a GNOME Wayland session (a headless compositor it starts itself), against GStreamer's
# pipewiresrc pipeline and the X path: bench/compare_capture_wayland.sh.
if(TARGET ivra-capbench AND TARGET ivra-wlprobe AND TARGET ivra-mutter-node)
  add_custom_target(bench-capture-wayland
    COMMAND ${CMAKE_SOURCE_DIR}/bench/compare_capture_wayland.sh ${CMAKE_BINARY_DIR} 10
    DEPENDS ivra-capbench ivra-xanimate ivra-wlprobe ivra-mutter-node USES_TERMINAL)
endif()
