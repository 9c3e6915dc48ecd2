# Telemetry and diagnostics: the USB multiplexer's answers as the diagnostics connection test reads them
# off its socket (headers with any announced length, bodies with any bytes).
ivra_add_fuzzer(NAME fuzz_telemetry_mux_replies SOURCES fuzz_telemetry_mux_replies.cpp LIBS ivra_telemetry)
