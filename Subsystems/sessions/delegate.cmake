# The connection delegate and the display manager: capture over X (RandR monitors in the tests).
find_package(X11 REQUIRED)
if(TARGET sessions_tests)
  target_link_libraries(sessions_tests PRIVATE X11::Xrandr)
endif()
