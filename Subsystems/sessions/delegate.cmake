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
