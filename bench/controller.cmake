# The controller's parts: relayed events per second against plain queued calls on the same loop, one
# settings change with its write against a raw QSettings write+sync, frames presented through the viewer glue
# against one image copy and draw.
if(TARGET ivra_app_controller)
  ivra_add_benchmark(NAME bench_controller SOURCES bench_controller.cpp
    ${CMAKE_SOURCE_DIR}/IvraDisplayQt/app/controller/tests/controller_doubles.cpp LIBS ivra_app_controller)
endif()
