# The controller's services: the firewall check over 5,000 simulated rules against an in-memory scan, and
# the crash handler's time from the signal to the record written against plain writes of the same bytes.
ivra_add_benchmark(NAME bench_firewall SOURCES bench_firewall.cpp LIBS ivra_app_services)
if(TARGET ivra-crash-child)
  add_executable(bench_crash_handler bench_crash_handler.cpp)
  target_link_libraries(bench_crash_handler PRIVATE ivra_platform_process Threads::Threads)
  target_compile_definitions(bench_crash_handler PRIVATE IVRA_CRASH_CHILD_PATH="$<TARGET_FILE:ivra-crash-child>")
  add_dependencies(bench_crash_handler ivra-crash-child)
endif()
