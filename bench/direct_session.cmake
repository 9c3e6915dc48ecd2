# The direct-mode session: frames through the link against a plain write loop, the idle CPU of a session
# and the latency of a device touch to the injector.
if(TARGET ivra_companion_sim)
  ivra_add_benchmark(NAME bench_direct_session SOURCES bench_direct_session.cpp LIBS ivra_sessions ivra_companion_sim)
endif()
