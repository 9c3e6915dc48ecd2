# The direct-mode session: frames through the link against a plain write loop, the idle CPU of a session
# and the latency of a device touch to the injector.
if(TARGET ivra_companion_sim)
  ivra_add_benchmark(NAME bench_direct_session SOURCES bench_direct_session.cpp LIBS ivra_sessions ivra_companion_sim)
endif()
# The device listener idle and a direct-mode session per frame, against the remote-desktop host's per-frame
# cost in the same run.
if(TARGET ivra_companion_sim AND TARGET ivra_engine)
  ivra_add_benchmark(NAME bench_direct_listener SOURCES bench_direct_listener.cpp
                     LIBS ivra_engine ivra_sessions ivra_companion_sim ivra_protocol ivra_platform_debugout)
endif()
