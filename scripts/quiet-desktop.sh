# Sourced by the test scripts: the same desktop for every test on any machine (and for the test programs
# that the build runs to list their tests): no session bus that the test did not start (libdbus would
# start one through X where dbus-x11 is installed), no platform theme, no accessibility bridge.
# cmake/IvraHelpers.cmake's IVRA_TEST_QUIET_DESKTOP is the same list for the tests that ctest starts.
export DBUS_SESSION_BUS_ADDRESS=disabled: QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1
unset QT_QPA_PLATFORMTHEME XDG_CURRENT_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION GTK_MODULES
