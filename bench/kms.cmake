# Local input capture: the time per key event through the keyboard capture (flags, key id, text from the
# layout) against xkbcommon's own text lookup for the same keys, and per mouse move through the sharing's
# hook chain over remote.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IVRA_BENCH_KMS_XKB REQUIRED IMPORTED_TARGET xkbcommon)
ivra_add_benchmark(NAME bench_kms SOURCES bench_kms.cpp LIBS ivra_sessions PkgConfig::IVRA_BENCH_KMS_XKB)
