# A virtual monitor's frames through the display driver into the shared texture and out on the reader
# side, against XShmGetImage + memcpy of the same area in the same run.
find_package(X11 REQUIRED)
ivra_add_benchmark(NAME bench_display_driver SOURCES bench_display_driver.cpp
  LIBS ivra_display_driver_core ivra_platform_process X11::X11 X11::Xext X11::Xrandr)
