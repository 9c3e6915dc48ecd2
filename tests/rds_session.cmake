# The remote-desktop road end to end: ivra-rds-demo (host and viewer, test programs standing in for the
# controller, not installed) on two private Xvfb displays, with ivra-rds-xprobe for the X side (the test
# client on the host display, screenshots, PSNR, injected input).
if(TARGET ivra_sessions)
  find_package(X11 REQUIRED)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Gui Quick)
  add_executable(ivra-rds-demo ${CMAKE_CURRENT_SOURCE_DIR}/rds_session/ivra_rds_demo.cpp)
  target_include_directories(ivra-rds-demo PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(ivra-rds-demo PRIVATE ivra_engine ivra_sessions ivra_app_gui ivra_video_viewer Qt5::Gui Qt5::Quick X11::X11)
  add_executable(ivra-rds-xprobe ${CMAKE_CURRENT_SOURCE_DIR}/rds_session/ivra_rds_xprobe.cpp)
  target_link_libraries(ivra-rds-xprobe PRIVATE X11::X11 X11::Xtst)
  add_test(NAME sessions.rds_session_xvfb
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rds_session/run.sh $<TARGET_FILE:ivra-rds-demo>
                   $<TARGET_FILE:ivra-rds-xprobe>)
  set_tests_properties(sessions.rds_session_xvfb PROPERTIES LABELS sessions TIMEOUT 240 SKIP_RETURN_CODE 77
                       COST ${IVRA_TEST_COST_LONG})
  # The host in a GNOME Wayland session (a headless compositor, ivra-wlprobe its client: tests/mutter.cmake).
  add_test(NAME sessions.rds_session_wayland
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rds_session/run_wayland.sh $<TARGET_FILE:ivra-rds-demo>
                   $<TARGET_FILE:ivra-rds-xprobe> $<TARGET_FILE:ivra-wlprobe>)
  set_tests_properties(sessions.rds_session_wayland PROPERTIES LABELS sessions TIMEOUT 240 SKIP_RETURN_CODE 77
                       COST ${IVRA_TEST_COST_LONG})
  # Either side's X server going away mid-session (a log-out): both programs end promptly and cleanly.
  add_test(NAME sessions.rds_x_server_gone
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rds_session/x_server_gone.sh $<TARGET_FILE:ivra-rds-demo>)
  set_tests_properties(sessions.rds_x_server_gone PROPERTIES LABELS sessions TIMEOUT 240 SKIP_RETURN_CODE 77)
  # A viewer extending the host's desktop: a virtual monitor through the display driver, which the host
  # demo starts under ivra-devhost where none runs.
  if(TARGET IvraDisplayDriver AND TARGET ivrabus)
    add_dependencies(ivra-rds-demo ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard)
    add_test(NAME sessions.rds_session_extend_xvfb
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rds_session/run_extend.sh $<TARGET_FILE:ivra-rds-demo>
                     $<TARGET_FILE:ivra-rds-xprobe>)
    set_tests_properties(sessions.rds_session_extend_xvfb PROPERTIES LABELS sessions TIMEOUT 180 COST ${IVRA_TEST_COST_LONG}
                         SKIP_RETURN_CODE 77 RESOURCE_LOCK ivra_shared_textures)
  endif()
endif()
