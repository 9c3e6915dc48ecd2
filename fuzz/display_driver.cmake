# The display driver's control dispatcher: codes, record sizes and output sizes.
ivra_add_fuzzer(NAME fuzz_display_dispatch SOURCES fuzz_display_dispatch.cpp LIBS ivra_display_driver_core)
# The same with a plugged-in monitor under a private Xvfb: the per-monitor paths (frame data, cursor,
# surfaces) with records that name it.
find_package(X11 REQUIRED)
ivra_add_fuzzer(NAME fuzz_display_monitor SOURCES fuzz_display_monitor.cpp
  LIBS ivra_display_driver_core ivra_platform_process ivra_platform_random X11::X11 X11::Xrandr)
