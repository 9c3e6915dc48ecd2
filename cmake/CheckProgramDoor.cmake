# Refuses an include of the program's rooms that goes around the engine's door.
#   cmake -DROOT=<source root> [-DROOMS="<folder>;..."] [-DOPEN=<list file>] -P CheckProgramDoor.cmake
# The rooms' sources (their tests aside) reach the engine's subsystems through IvraDisplayQt/engine only:
# of Subsystems/ they may include the interface (Subsystems/IvraUI/), the utilities (Subsystems/utility/)
# and the port headers listed below (declared in a lower room, implemented by the program). Every other
# include of Subsystems/ is refused, with the file and the header named.
# The doors still open are listed in the OPEN file ("<file> <header>" a line, "#" comments): they are
# allowed, and an entry that no longer occurs is refused too, so that the list only shrinks.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
  message(FATAL_ERROR "CheckProgramDoor: ROOT is required")
endif()
if(NOT ROOMS)
  set(ROOMS "IvraDisplayQt/app;IvraDisplayQt/account;IvraDisplayQt/gui")
endif()
set(_allowed_prefixes "Subsystems/IvraUI/" "Subsystems/utility/")
set(_ports
  Subsystems/IvraVideo/Ivra_VideoPorts.h
  Subsystems/IvraVideo/Viewer/Ivra_ViewerSeams.h
  Subsystems/sessions/delegate/Ivra_DelegateController.h
  Subsystems/sessions/delegate/Ivra_DeviceSessionFactory.h
  Subsystems/sessions/delegate/Ivra_ScreenChoice.h
  Subsystems/sessions/delegate/Ivra_ViewerPort.h
  Subsystems/sessions/direct/IvraManagerServices.h
  Subsystems/sessions/direct/IvraSessionNotices.h
  Subsystems/sessions/rdp/Ivra_RDPServices.h)

set(_open "")
if(OPEN)
  file(STRINGS "${OPEN}" _lines)
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "" OR _line MATCHES "^#")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" "|" _entry "${_line}")
    list(APPEND _open "${_entry}")
  endforeach()
endif()

set(_refused "")
set(_seen "")
foreach(_room IN LISTS ROOMS)
  file(GLOB_RECURSE _files "${ROOT}/${_room}/*.h" "${ROOT}/${_room}/*.cpp")
  list(FILTER _files EXCLUDE REGEX "/tests/")
  list(SORT _files)
  foreach(_file IN LISTS _files)
    file(RELATIVE_PATH _shown "${ROOT}" "${_file}")
    file(STRINGS "${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"Subsystems/")
    foreach(_include IN LISTS _includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" _header "${_include}")
      set(_ok FALSE)
      foreach(_prefix IN LISTS _allowed_prefixes)
        string(FIND "${_header}" "${_prefix}" _at)
        if(_at EQUAL 0)
          set(_ok TRUE)
        endif()
      endforeach()
      if(_header IN_LIST _ports)
        set(_ok TRUE)
      endif()
      if(NOT _ok AND "${_shown}|${_header}" IN_LIST _open)
        list(APPEND _seen "${_shown}|${_header}")
        set(_ok TRUE)
      endif()
      if(NOT _ok)
        list(APPEND _refused "${_shown} includes ${_header}")
      endif()
    endforeach()
  endforeach()
endforeach()

set(_stale "")
foreach(_entry IN LISTS _open)
  if(NOT _entry IN_LIST _seen)
    string(REPLACE "|" " " _text "${_entry}")
    list(APPEND _stale "${_text}")
  endif()
endforeach()

list(LENGTH _open _open_count)
if(_refused OR _stale)
  foreach(_line IN LISTS _refused)
    message(STATUS "around the engine's door: ${_line}")
  endforeach()
  foreach(_line IN LISTS _stale)
    message(STATUS "no longer open (remove it from the list): ${_line}")
  endforeach()
  message(FATAL_ERROR "The program's rooms reach the engine's subsystems around IvraDisplayQt/engine")
endif()
message(STATUS "The program's rooms reach the engine through its door (${_open_count} doors still listed open)")
