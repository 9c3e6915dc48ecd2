# The account flow on loopback against the test account service: from the browser's answer to the signed-in
# state (published, device web socket open), against ivra-webcli's token check and web-socket open in the
# same run.
if(IVRA_BUILD_TESTS AND TARGET ivra_app_account)
  ivra_add_benchmark(NAME bench_account SOURCES bench_account.cpp LIBS ivra_app_account ivra_test_account_service)
  target_compile_definitions(bench_account PRIVATE IVRA_WEBCLI_PATH="$<TARGET_FILE:ivra-webcli>")
  add_dependencies(bench_account ivra-webcli)
endif()
