# Keyboard-and-mouse sharing and local input capture: the platform's input hooks and, for the sharing's
# transparent window alone, Qt Widgets.
if(TARGET ivra_sessions)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets)
  target_link_libraries(ivra_sessions PUBLIC ivra_platform_hooks Qt5::Widgets)
endif()
