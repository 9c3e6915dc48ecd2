# A virtual monitor (display driver, shared texture, image loop, pipeline) against the capture of a real
# output, 1920x1080 at 60 fps with x264: bench/compare_virtual_monitor.sh; the target runs it from the
# build folder.
if(TARGET ivra-vmbench)
  add_custom_target(bench-virtual-monitor
    COMMAND ${CMAKE_SOURCE_DIR}/bench/compare_virtual_monitor.sh ${CMAKE_BINARY_DIR} 10
    DEPENDS ivra-vmbench ivra-capbench ivra-xanimate ivra-devhost IvraDisplayDriver ivra-display-guard USES_TERMINAL)
endif()
