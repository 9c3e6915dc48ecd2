# Run by cmake --install: writes the desktop entry and the systemd unit with the installed programs'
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

ivra_exec_quoted("${_prefix}/${IVRA_BINDIR}/ivra" IVRA_EXEC_PROGRAM)
ivra_write_installed("${_prefix}/${IVRA_DATADIR}/applications/ivra-display.desktop"
  "${IVRA_PACKAGING_DIR}/ivra-display.desktop.in")
# No system-wide autostart entry: each user's start at login is that user's own entry, which the program
# writes into $XDG_CONFIG_HOME/autostart at the user's first start and the settings switch turns off and on.

# systemd takes a path with blanks in double quotes.
set(IVRA_SESSION_LAUNCHER_PATH "${_prefix}/${IVRA_PRIVATE_DIR}/ivra-session-launcher")
if(IVRA_SESSION_LAUNCHER_PATH MATCHES " ")
  set(IVRA_SESSION_LAUNCHER_PATH "\"${IVRA_SESSION_LAUNCHER_PATH}\"")
endif()
ivra_write_installed("${_prefix}/lib/systemd/system/ivra-session-launcher.service" "${IVRA_SERVICE_UNIT_TEMPLATE}")
