# The direct-mode session end to end: ivra-direct-demo (a test program standing in for the controller,
# not installed) against the companion simulator on a private Xvfb display.
if(TARGET ivra_sessions AND TARGET ivra_companion_sim)
  find_package(X11 REQUIRED)
  add_executable(ivra-direct-demo ${CMAKE_CURRENT_SOURCE_DIR}/direct_session/ivra_direct_demo.cpp)
  target_include_directories(ivra-direct-demo PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(ivra-direct-demo PRIVATE ivra_engine X11::X11 X11::Xrandr)
  add_test(NAME sessions.direct_session_xvfb
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/direct_session/run.sh $<TARGET_FILE:ivra-direct-demo>
                   $<TARGET_FILE:ivra-companion-sim> $<TARGET_FILE:ivra-xanimate>)
  set_tests_properties(sessions.direct_session_xvfb PROPERTIES LABELS sessions TIMEOUT 120 SKIP_RETURN_CODE 77
                       COST ${IVRA_TEST_COST_LONG})
  # The same in a GNOME Wayland session: a headless compositor, ivra-wlprobe as its client (tests/mutter.cmake).
  add_test(NAME sessions.direct_session_wayland
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/direct_session/run_wayland.sh $<TARGET_FILE:ivra-direct-demo>
                   $<TARGET_FILE:ivra-companion-sim> $<TARGET_FILE:ivra-wlprobe>)
  set_tests_properties(sessions.direct_session_wayland PROPERTIES LABELS sessions TIMEOUT 120 SKIP_RETURN_CODE 77
                       COST ${IVRA_TEST_COST_LONG})
  # Extending instead: a virtual monitor through the display driver, which the demo starts under ivra-devhost.
  if(TARGET IvraDisplayDriver AND TARGET ivrabus)
    add_dependencies(ivra-direct-demo ivra-devhost ivrabus IvraDisplayDriver ivra-display-guard)
    add_test(NAME sessions.direct_session_extend_xvfb
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/direct_session/run_extend.sh $<TARGET_FILE:ivra-direct-demo>
                     $<TARGET_FILE:ivra-companion-sim>)
    set_tests_properties(sessions.direct_session_extend_xvfb PROPERTIES LABELS sessions TIMEOUT 180 COST ${IVRA_TEST_COST_LONG}
                         SKIP_RETURN_CODE 77 RESOURCE_LOCK ivra_shared_textures)
    # The same in a GNOME Wayland session: the compositor's virtual monitor.
    add_test(NAME sessions.direct_session_extend_wayland
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/direct_session/run_extend_wayland.sh $<TARGET_FILE:ivra-direct-demo>
                     $<TARGET_FILE:ivra-companion-sim> $<TARGET_FILE:ivra-wlprobe>)
    set_tests_properties(sessions.direct_session_extend_wayland PROPERTIES LABELS sessions TIMEOUT 180
                         COST ${IVRA_TEST_COST_LONG} SKIP_RETURN_CODE 77 RESOURCE_LOCK ivra_shared_textures)
  endif()
endif()
