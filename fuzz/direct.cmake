# Direct mode: the header and envelope parser, and the device's answers in the handshakes.
ivra_add_fuzzer(NAME fuzz_direct_envelope SOURCES fuzz_direct_envelope.cpp LIBS ivra_sessions)
ivra_add_fuzzer(NAME fuzz_direct_handshake SOURCES fuzz_direct_handshake.cpp LIBS ivra_sessions)
ivra_add_fuzzer(NAME fuzz_direct_mux_plist SOURCES fuzz_direct_mux_plist.cpp LIBS ivra_sessions)
ivra_add_fuzzer(NAME fuzz_direct_wifi_records SOURCES fuzz_direct_wifi_records.cpp LIBS ivra_sessions)
ivra_add_fuzzer(NAME fuzz_direct_dispatch SOURCES fuzz_direct_dispatch.cpp LIBS ivra_sessions)
