# cmake --install into a temporary prefix: the layout, the entries and the unit, and the installed
# programs that start and end there.
include(GNUInstallDirs)
ivra_add_tests(NAME install_tests LABEL app SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.cpp
  LIBS ivra_platform_process TIMEOUT 300 RESOURCE_LOCK ivra_program)
# Everything installed is built before the test runs.
add_dependencies(install_tests ivra ivra-launch ivra-devhost ivra-display-guard ivra-session-launcher
  ivra-driver-installer ivrabus IvraDisplayDriver IvraWPDFilter ivra-fake-logind)
target_compile_definitions(install_tests PRIVATE
  IVRA_CMAKE_COMMAND="${CMAKE_COMMAND}" IVRA_BUILD_DIR="${CMAKE_BINARY_DIR}"
  IVRA_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}" IVRA_FAKE_LOGIND_PATH="$<TARGET_FILE:ivra-fake-logind>")
# Where the program looks for the driver installer (IvraDisplayQt/CMakeLists.txt), to be found installed.
file(RELATIVE_PATH _ivra_installer_from_program ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/ivra-display)
target_compile_definitions(install_tests PRIVATE IVRA_DRIVER_INSTALLER_FROM_PROGRAM="${_ivra_installer_from_program}")
