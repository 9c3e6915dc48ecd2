# The program as a user starts it: start to the main window, the second start's decision, idle CPU and
# memory, each against a bare Qt peer in the same run.
if(TARGET ivra)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Qml Quick Network)
  find_package(X11 REQUIRED)
  add_executable(bench_program bench_program.cpp)
  target_link_libraries(bench_program PRIVATE Qt5::Widgets Qt5::Qml Qt5::Quick Qt5::Network X11::X11)
  target_compile_definitions(bench_program PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>")
  add_dependencies(bench_program ivra)
  # Idle signed in needs the test account service (built with the tests).
  if(TARGET ivra_test_account_service)
    target_link_libraries(bench_program PRIVATE ivra_test_account_service ivra_utility)
    target_include_directories(bench_program PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_definitions(bench_program PRIVATE IVRA_BENCH_SIGNED_IN)
  endif()
endif()
