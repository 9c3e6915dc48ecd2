# The decoder tests a second time with AddressSanitizer and UndefinedBehaviorSanitizer: they feed the
# decoders damaged and lying frames (unless the whole build already uses sanitizers).
if(IVRA_BUILD_TESTS AND NOT IVRA_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  file(GLOB _decoder_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Decoder/*.cpp)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_executable(video_decoder_sanitized_tests ${_decoder_sources}
                 ${CMAKE_CURRENT_SOURCE_DIR}/tests/decoder_test.cpp)
  target_compile_options(video_decoder_sanitized_tests PRIVATE ${_san})
  target_link_options(video_decoder_sanitized_tests PRIVATE -fsanitize=address,undefined)
  target_link_libraries(video_decoder_sanitized_tests PRIVATE ivra_video GTest::gtest GTest::gtest_main
                        Threads::Threads)
  gtest_discover_tests(video_decoder_sanitized_tests TEST_PREFIX "sanitized."
    PROPERTIES LABELS video TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1"
    DISCOVERY_TIMEOUT 60)
endif()
