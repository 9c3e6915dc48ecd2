# Run by cmake --install: writes the desktop entries and the systemd unit with the installed programs'
# full paths. CMAKE_INSTALL_PREFIX is the prefix of this install; DESTDIR, when set, is put before every
# file written, never into the paths written in them.

# A path for an Exec line: in double quotes, with the characters the desktop-entry format reserves
# inside quotes escaped.
function(ivra_exec_quoted path out)
  string(REPLACE "\\" "\\\\" p "${path}")
  string(REPLACE "\"" "\\\"" p "${p}")
  string(REPLACE "`" "\\`" p "${p}")
  string(REPLACE "$" "\\$" p "${p}")
  set(${out} "\"${p}\"" PARENT_SCOPE)
endfunction()

function(ivra_write_installed destination template)
  set(file "$ENV{DESTDIR}${destination}")
  get_filename_component(folder "${file}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  configure_file("${template}" "${file}" @ONLY)
  message(STATUS "Installing: ${file}")
endfunction()

set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix STREQUAL "/usr")
  set(_sysconf "/etc")
else()
  set(_sysconf "${_prefix}/etc")
endif()

ivra_exec_quoted("${_prefix}/${IVRA_BINDIR}/ivra" IVRA_EXEC_PROGRAM)
ivra_exec_quoted("${_prefix}/${IVRA_BINDIR}/ivra-launch" IVRA_EXEC_LAUNCHER)
ivra_write_installed("${_prefix}/${IVRA_DATADIR}/applications/ivra-display.desktop"
  "${IVRA_PACKAGING_DIR}/ivra-display.desktop.in")
ivra_write_installed("${_sysconf}/xdg/autostart/ivra-display.desktop"
  "${IVRA_PACKAGING_DIR}/ivra-display-autostart.desktop.in")

# systemd takes a path with blanks in double quotes.
set(IVRA_SESSION_LAUNCHER_PATH "${_prefix}/${IVRA_PRIVATE_DIR}/ivra-session-launcher")
if(IVRA_SESSION_LAUNCHER_PATH MATCHES " ")
  set(IVRA_SESSION_LAUNCHER_PATH "\"${IVRA_SESSION_LAUNCHER_PATH}\"")
endif()
ivra_write_installed("${_prefix}/lib/systemd/system/ivra-session-launcher.service" "${IVRA_SERVICE_UNIT_TEMPLATE}")
