# The remote-desktop viewer role: the host's monitor list and cursor image as the delegate parses them.
ivra_add_fuzzer(NAME fuzz_rds_viewer_lists SOURCES fuzz_rds_viewer_lists.cpp LIBS ivra_sessions)
