# Direct mode: the envelope against `openssl speed -evp aes-128-cbc`, and the wired handshake against the
# simulated companion device (built with the tests).
if(TARGET ivra_companion_sim)
  ivra_add_benchmark(NAME bench_direct SOURCES bench_direct.cpp LIBS ivra_sessions ivra_companion_sim)
endif()
