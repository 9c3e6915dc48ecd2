# Telemetry: events queued per second against building and serialising the same JSON alone, the CPU the
# idle sender thread costs against an idle thread waiting on a condition variable, and the time to write
# the whole diagnostics report against one listing of the package database (dpkg-query -W).
ivra_add_benchmark(NAME bench_telemetry SOURCES bench_telemetry.cpp LIBS ivra_telemetry)
