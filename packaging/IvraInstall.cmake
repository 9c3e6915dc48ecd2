# cmake --install: the programs, the drivers and the driver host, the desktop entry of ivra (which also
# opens ivra: links), its icon and the session launcher's systemd unit, each where the XDG and FHS
# conventions put it under the prefix (the logon launcher's autostart entry is each user's own, written
# by the program):
#
#   bin/ivra, bin/ivra-launch
#   <libdir>/ivra-display/         ivra-devhost, ivra-display-guard, ivra-session-launcher,
#                                  ivra-driver-installer and the driver libraries
#   share/applications/ivra-display.desktop
#   share/icons/hicolor/{scalable,NxN}/apps/ivra-display.{svg,png}
#   lib/systemd/system/ivra-session-launcher.service
include(GNUInstallDirs)
set(IVRA_INSTALL_PRIVATE_DIR ${CMAKE_INSTALL_LIBDIR}/ivra-display)

install(TARGETS ivra ivra-launch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ivra-devhost ivra-display-guard ivra-session-launcher ivra-driver-installer
  RUNTIME DESTINATION ${IVRA_INSTALL_PRIVATE_DIR})
install(TARGETS ivrabus IvraDisplayDriver IvraWPDFilter LIBRARY DESTINATION ${IVRA_INSTALL_PRIVATE_DIR})

# The icon: the program's own logo (the interface's), and the sizes of the hicolor theme rendered from it.
set(_ivra_icon ${CMAKE_SOURCE_DIR}/Subsystems/IvraUI/Icons/svg/logo.svg)
install(FILES ${_ivra_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ivra-display.svg)
find_program(IVRA_RSVG_CONVERT rsvg-convert)
if(IVRA_RSVG_CONVERT)
  set(_ivra_pngs)
  foreach(_size 16 24 32 48 64 128 256)
    set(_png ${CMAKE_BINARY_DIR}/icons/${_size}x${_size}/ivra-display.png)
    add_custom_command(OUTPUT ${_png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${_size}x${_size}
      COMMAND ${IVRA_RSVG_CONVERT} -w ${_size} -h ${_size} -o ${_png} ${_ivra_icon}
      DEPENDS ${_ivra_icon} VERBATIM)
    list(APPEND _ivra_pngs ${_png})
    install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps)
  endforeach()
  add_custom_target(ivra_icons ALL DEPENDS ${_ivra_pngs})
  if(TARGET install_tests)
    add_dependencies(install_tests ivra_icons)
  endif()
else()
  message(STATUS "rsvg-convert not found: only the scalable icon is installed")
endif()

# The entry and the unit name the installed programs by their full paths, which only the install
# itself knows (cmake --install --prefix may move it): they are written then.
install(CODE "
  set(IVRA_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")
  set(IVRA_SERVICE_UNIT_TEMPLATE \"${CMAKE_SOURCE_DIR}/service-launcher/ivra-session-launcher.service.in\")
  set(IVRA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(IVRA_PRIVATE_DIR \"${IVRA_INSTALL_PRIVATE_DIR}\")
  set(IVRA_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-generated.cmake\")
")
