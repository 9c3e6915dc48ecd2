# The connection delegate and the display manager: capture over X (RandR monitors in the tests), PNG
# pointer images and thumbnails through libpng, JPEG thumbnails through TurboJPEG. The viewer role's window
# is the program's (a port, Ivra_ViewerPort.h): nothing here links Qt's GUI.
find_package(X11 REQUIRED)
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IVRA_SESSIONS_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions_deps INTERFACE ivra_web PNG::PNG PkgConfig::IVRA_SESSIONS_TURBOJPEG)
endif()
if(TARGET sessions_tests)
  # The connect-with-code tests ask the test account service; the viewer-role tests decode into the
  # viewer library's pipeline and read PNGs back with Qt (both through the program's GUI library, which
  # the tests link for the sharing's overlay window: kms.cmake).
  target_link_libraries(sessions_tests PRIVATE X11::Xrandr ivra_test_account_service)
endif()

# The delegate's connections racing their readers (new sessions, role swaps) once more under
# ThreadSanitizer and under AddressSanitizer: the delegate's own sources and the test instrumented, the
# rest of the program as it is.
if(TARGET sessions_tests AND NOT IVRA_SANITIZE AND NOT IVRA_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  file(GLOB _delegate_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/delegate/*.cpp)
  file(GLOB _protocol_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Subsystems/protocol/*.cpp)
  foreach(_kind tsan asan)
    if(_kind STREQUAL "tsan")
      set(_flags -fsanitize=thread)
      ivra_tsan_environment(_env NAME sessions_delegate OPTIONS halt_on_error=1
        SUPPRESSIONS ${CMAKE_CURRENT_SOURCE_DIR}/tests/delegate_tsan.supp)
    else()
      set(_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
      set(_env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
    endif()
    # The connections' own code, and the platform's events and threads (atomics and futexes), are
    # instrumented too, so that the sanitizer sees a thread's end and the connections' reference counts.
    add_executable(sessions_delegate_${_kind}_tests ${_delegate_sources} ${_protocol_sources}
      ${CMAKE_SOURCE_DIR}/Platform/sync/sync.cpp ${CMAKE_SOURCE_DIR}/Platform/sync/realtime.cpp
      ${CMAKE_SOURCE_DIR}/Subsystems/utility/Ivra_Thread.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/tests/delegate_race_test.cpp)
    target_compile_options(sessions_delegate_${_kind}_tests PRIVATE ${_flags} -fno-omit-frame-pointer)
    target_link_options(sessions_delegate_${_kind}_tests PRIVATE ${_flags})
    target_link_libraries(sessions_delegate_${_kind}_tests PRIVATE ivra_sessions X11::Xrandr GTest::gtest
      GTest::gtest_main Threads::Threads)
    gtest_discover_tests(sessions_delegate_${_kind}_tests TEST_PREFIX "${_kind}."
      PROPERTIES LABELS sessions TIMEOUT 300 ENVIRONMENT "${_env}" DISCOVERY_TIMEOUT 60)
  endforeach()
endif()
