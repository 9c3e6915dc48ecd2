# The remote-desktop road glass to glass: bench/compare_rds_glass_to_glass.sh runs, in one run and on the
# same frame-counter animation (ivra-rds-xprobe) and the same two Xvfb displays, ivra-rds-demo (host and
# viewer), two `ivra` programs on one account of the test account service with the viewer mirroring the host
# (ivra-pair-launch, below), and ffmpeg's x11grab + libx264 into ffplay as the anchor. ivra-rds-demo and
# ivra-rds-xprobe are built with the tests.
if(TARGET ivra AND TARGET ivra_test_account_service AND TARGET ivra-rds-xprobe)
  find_package(X11 REQUIRED)
  add_executable(ivra-pair-launch ivra_pair_launch.cpp)
  target_link_libraries(ivra-pair-launch PRIVATE ivra_utility ivra_test_account_service ivra_platform_process
                        X11::X11 X11::Xtst)
  target_compile_definitions(ivra-pair-launch PRIVATE IVRA_PROGRAM_PATH="$<TARGET_FILE:ivra>")
  add_dependencies(ivra-pair-launch ivra ivra-rds-xprobe ivra-rds-demo)
endif()
