# The display driver's control dispatcher: codes, record sizes and output sizes.
ivra_add_fuzzer(NAME fuzz_display_dispatch SOURCES fuzz_display_dispatch.cpp LIBS ivra_display_driver_core)
