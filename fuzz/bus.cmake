# The bus driver's control dispatcher: plug-in, unplug and eject records.
ivra_add_fuzzer(NAME fuzz_bus_control SOURCES fuzz_bus_control.cpp LIBS ivra_bus_core)
