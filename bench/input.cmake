# Input injection: remote touch handler -> X client latency and CPU against a bare XTest motion loop; idle
# CPU of the touch thread against a 250 us polling wait.
find_package(X11 REQUIRED)
ivra_add_benchmark(NAME bench_input SOURCES bench_input.cpp LIBS ivra_sessions X11::X11 X11::Xi X11::Xtst)
