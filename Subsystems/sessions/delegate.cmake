# The connection delegate and the display manager: capture over X (RandR monitors in the tests), PNG
# pointer images through QImage, JPEG thumbnails through TurboJPEG.
find_package(X11 REQUIRED)
find_package(Qt5 5.15 REQUIRED COMPONENTS Gui)
find_package(PkgConfig REQUIRED)
pkg_check_modules(IVRA_SESSIONS_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions PUBLIC ivra_web Qt5::Gui PkgConfig::IVRA_SESSIONS_TURBOJPEG)
endif()
if(TARGET sessions_tests)
  # The connect-with-code tests ask the test account service.
  target_link_libraries(sessions_tests PRIVATE X11::Xrandr ivra_test_account_service)
endif()
# The viewer role: the decode pipeline and the Qt Quick viewer window.
if(TARGET ivra_sessions)
  target_link_libraries(ivra_sessions PUBLIC ivra_video_viewer)
endif()
