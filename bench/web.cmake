# Web services on loopback against the test account service: PING->PONG round trips of the device web
# socket and a sign-in, each against curl on the same service in the same run.
if(IVRA_BUILD_TESTS)
  ivra_add_benchmark(NAME bench_web SOURCES bench_web.cpp LIBS ivra_web ivra_test_account_service)
endif()
