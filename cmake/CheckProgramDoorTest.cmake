# The program-door check on small trees of its own: allowed includes pass; an include of an engine
# subsystem around the door fails and is named; a listed open door passes while it occurs and fails once it
# is gone; the rooms' tests are not checked.
#   cmake -DCHECK=<path of CheckProgramDoor.cmake> -DWORK=<scratch folder> -P CheckProgramDoorTest.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT CHECK OR NOT WORK)
  message(FATAL_ERROR "CheckProgramDoorTest: CHECK and WORK are required")
endif()
set(_failures 0)

# Writes a tree under WORK/<name> from "<file>=<text>" pairs.
function(make_tree name)
  file(REMOVE_RECURSE "${WORK}/${name}")
  foreach(_pair IN LISTS ARGN)
    string(FIND "${_pair}" "=" _at)
    string(SUBSTRING "${_pair}" 0 ${_at} _file)
    math(EXPR _from "${_at} + 1")
    string(SUBSTRING "${_pair}" ${_from} -1 _text)
    file(WRITE "${WORK}/${name}/${_file}" "${_text}\n")
  endforeach()
endfunction()

# Runs the check on WORK/<name> (OPEN: the list file, or "") and compares the result.
function(expect name open want_ok want_text)
  set(_args -DROOT=${WORK}/${name})
  if(open)
    list(APPEND _args -DOPEN=${WORK}/${name}/${open})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${_args} -P ${CHECK} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _err)
  set(_all "${_out}${_err}")
  if(want_ok AND NOT _rc EQUAL 0)
    message(STATUS "FAIL ${name}: refused, expected to pass:\n${_all}")
    math(EXPR _n "${_failures} + 1")
    set(_failures ${_n} PARENT_SCOPE)
  elseif(NOT want_ok AND _rc EQUAL 0)
    message(STATUS "FAIL ${name}: passed, expected a refusal:\n${_all}")
    math(EXPR _n "${_failures} + 1")
    set(_failures ${_n} PARENT_SCOPE)
  elseif(want_text)
    string(FIND "${_all}" "${want_text}" _at)
    if(_at LESS 0)
      message(STATUS "FAIL ${name}: the output does not say \"${want_text}\":\n${_all}")
      math(EXPR _n "${_failures} + 1")
      set(_failures ${_n} PARENT_SCOPE)
    endif()
  endif()
endfunction()

set(_door "#include \"IvraDisplayQt/engine/IvraEngine.h\"\n#include \"IvraDisplayQt/engine/IvraEngineControl.h\"")
set(_allowed "${_door}\n#include \"Subsystems/utility/Ivra_Log.h\"\n#include \"Subsystems/IvraUI/UiSignals.h\"\n#include \"Subsystems/sessions/delegate/Ivra_DelegateController.h\"\n#include \"Platform/paths/paths.h\"\n#include <QString>")

make_tree(through_the_door
  "IvraDisplayQt/app/main.cpp=${_allowed}"
  "IvraDisplayQt/account/a.h=${_door}"
  "IvraDisplayQt/gui/w.cpp=#include \"Subsystems/sessions/delegate/Ivra_ViewerPort.h\"")
expect(through_the_door "" TRUE "")

make_tree(around_the_door
  "IvraDisplayQt/app/main.cpp=${_allowed}"
  "IvraDisplayQt/app/controller/c.cpp=${_door}\n#include \"Subsystems/sessions/rdp/IvraRDP.h\"")
expect(around_the_door "" FALSE "IvraDisplayQt/app/controller/c.cpp includes Subsystems/sessions/rdp/IvraRDP.h")

make_tree(around_the_door_spaced
  "IvraDisplayQt/account/s.h=  #  include   \"Subsystems/web/IvraWebManager.h\"  // the account's services")
expect(around_the_door_spaced "" FALSE "IvraDisplayQt/account/s.h includes Subsystems/web/IvraWebManager.h")

make_tree(around_the_door_in_gui
  "IvraDisplayQt/gui/v.cpp=#include \"Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h\"")
expect(around_the_door_in_gui "" FALSE "IvraDisplayQt/gui/v.cpp includes Subsystems/IvraVideo/Viewer/Ivra_VideoDecodePipeline.h")

make_tree(tests_are_not_checked
  "IvraDisplayQt/app/tests/t.cpp=#include \"Subsystems/sessions/rdp/IvraRDP.h\"")
expect(tests_are_not_checked "" TRUE "")

make_tree(listed_open
  "IvraDisplayQt/app/main.cpp=#include \"Subsystems/sessions/rdp/IvraRDP.h\""
  "open.txt=# comment\nIvraDisplayQt/app/main.cpp Subsystems/sessions/rdp/IvraRDP.h")
expect(listed_open open.txt TRUE "")

make_tree(listed_open_elsewhere
  "IvraDisplayQt/app/main.cpp=#include \"Subsystems/sessions/rdp/IvraRDP.h\""
  "IvraDisplayQt/app/other.cpp=#include \"Subsystems/sessions/rdp/IvraRDP.h\""
  "open.txt=IvraDisplayQt/app/main.cpp Subsystems/sessions/rdp/IvraRDP.h")
expect(listed_open_elsewhere open.txt FALSE "IvraDisplayQt/app/other.cpp includes Subsystems/sessions/rdp/IvraRDP.h")

make_tree(listed_open_but_gone
  "IvraDisplayQt/app/main.cpp=${_door}"
  "open.txt=IvraDisplayQt/app/main.cpp Subsystems/sessions/rdp/IvraRDP.h")
expect(listed_open_but_gone open.txt FALSE "no longer open (remove it from the list): IvraDisplayQt/app/main.cpp Subsystems/sessions/rdp/IvraRDP.h")

file(REMOVE_RECURSE "${WORK}")
if(_failures GREATER 0)
  message(FATAL_ERROR "${_failures} case(s) of the program-door check failed")
endif()
message(STATUS "The program-door check refuses what goes around the door and nothing else")
