# The Qt Quick interface: start-up of the interface to uiHasStarted and its first frame against a bare
# Controls 2 window with the same imports (each in fresh processes under a private Xvfb); statistics
# notifications from a worker handled by the bridge against the same emissions into an empty slot.
ivra_add_benchmark(NAME bench_ui_startup SOURCES bench_ui_startup.cpp LIBS ivra_ui)
ivra_add_benchmark(NAME bench_ui_statistics SOURCES bench_ui_statistics.cpp LIBS ivra_ui)
