# Build helpers shared by every folder.

# What a test process finds of the desktop: no session bus, platform theme or accessibility bridge that the
# test did not start itself (scripts/test.sh sets the same for every test).
set(IVRA_TEST_QUIET_DESKTOP "DBUS_SESSION_BUS_ADDRESS=disabled:" "QT_QPA_PLATFORMTHEME=" "QT_ACCESSIBILITY=0"
    "NO_AT_BRIDGE=1" "XDG_CURRENT_DESKTOP=" "DESKTOP_SESSION=" "GTK_MODULES=")

# Adds every immediate sub-folder of DIR that has a CMakeLists.txt, in name order.
function(ivra_add_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${_child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${_child} ${CMAKE_BINARY_DIR}/${dir}/${_child})
    endif()
  endforeach()
endfunction()

# The order ctest starts tests in on a fresh checkout (without the times of an earlier run): the costliest
# first. The real program's end-to-end tests, then the long tests of a private X server each.
set(IVRA_TEST_COST_PROGRAM 1000)
set(IVRA_TEST_COST_LONG 500)

# ivra_add_tests(NAME name LABEL label SOURCES ... LIBS ... [TIMEOUT s] [RESOURCE_LOCK name] [COST n]
#                [ENVIRONMENT NAME=value ...])
# One GoogleTest program per call, its tests registered with CTest under the label.
function(ivra_add_tests)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT IVRA_BUILD_TESTS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests that share a machine-wide resource (say, the shared textures in /dev/shm that they count) name
  # it, and ctest runs them one at a time.
  set(_lock)
  if(T_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  set(_env)
  if(T_ENVIRONMENT)
    set(_env ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # ctest starts the costliest tests first. The tests of the real program take turns (they share the
  # program's lock) and are the longest: started first, their turns run beside everything else.
  if(NOT T_COST AND (T_RESOURCE_LOCK STREQUAL "ivra_program" OR T_LABEL STREQUAL "e2e"))
    set(T_COST ${IVRA_TEST_COST_PROGRAM})
  endif()
  set(_cost)
  if(T_COST)
    set(_cost COST ${T_COST})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${_lock} ${_env} ${_cost}
    DISCOVERY_TIMEOUT 60)
endfunction()

# ivra_add_benchmark(NAME name SOURCES ... LIBS ...)
function(ivra_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT IVRA_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# Every target defined below DIR (itself included), into OUT.
function(ivra_collect_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    ivra_collect_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# The test programs and the test peers are compiled for a short build, not for speed: optimised lightly and
# with line tables only (what a failure's stack needs). The code under test keeps the build type's flags,
# except where a sanitized test program compiles it again. Each test program also precompiles the heavy
# headers that its sources include (GoogleTest, Qt, cpprestsdk, protobuf): they are parsed once per
# program instead of once per file.
set(IVRA_PCH_HEADER_PATTERN "^(gtest/|gmock/|Q[A-Za-z]+$|Qt[A-Za-z]+/|cpprest/|google/protobuf/|boost/)")
function(ivra_tune_test_targets)
  ivra_collect_targets(${CMAKE_SOURCE_DIR} _all)
  foreach(_t IN LISTS _all)
    get_target_property(_type ${_t} TYPE)
    if(NOT _type MATCHES "EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY")
      continue()
    endif()
    get_target_property(_dir ${_t} SOURCE_DIR)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_dir})
    # Test programs, and the libraries of test peers; the tools the benchmarks run (demos, probes,
    # animations) keep the build's optimisation wherever they live.
    if(NOT (_t MATCHES "_tests$" OR (_rel MATCHES "(^|/)tests(/|$)" AND _type MATCHES "LIBRARY")))
      continue()
    endif()
    if(CMAKE_BUILD_TYPE MATCHES "RelWithDebInfo|Release")
      target_compile_options(${_t} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:-O1 -g1>)
    endif()
    if(NOT IVRA_PRECOMPILE_TEST_HEADERS OR NOT _t MATCHES "_tests$")
      continue()
    endif()
    # The heavy system headers that at least two of the program's C++ sources include.
    get_target_property(_sources ${_t} SOURCES)
    set(_seen "")
    set(_pch "")
    set(_cxx_count 0)
    foreach(_s IN LISTS _sources)
      if(NOT _s MATCHES "\\.cpp$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${_s})
        set(_s ${_dir}/${_s})
      endif()
      if(NOT EXISTS ${_s})
        continue()
      endif()
      math(EXPR _cxx_count "${_cxx_count} + 1")
      file(STRINGS ${_s} _includes REGEX "^#include <[^>]+>")
      set(_here "")
      foreach(_line IN LISTS _includes)
        string(REGEX REPLACE "^#include <([^>]+)>.*" "\\1" _h "${_line}")
        if(_h MATCHES "${IVRA_PCH_HEADER_PATTERN}" AND NOT _h IN_LIST _here)
          list(APPEND _here ${_h})
        endif()
      endforeach()
      foreach(_h IN LISTS _here)
        if(_h IN_LIST _seen)
          if(NOT _h IN_LIST _pch)
            list(APPEND _pch ${_h})
          endif()
        else()
          list(APPEND _seen ${_h})
        endif()
      endforeach()
    endforeach()
    if(_cxx_count GREATER 2 AND _pch)
      list(TRANSFORM _pch REPLACE "(.+)" "<\\1>")
      target_precompile_headers(${_t} PRIVATE ${_pch})
    endif()
  endforeach()
endfunction()

# ivra_tsan_environment(OUT_VAR NAME name [OPTIONS a=b:c=d] [SUPPRESSIONS file])
# The environment of a ThreadSanitizer test program, the same whichever desktop packages the machine has:
# no session bus it did not start (libdbus would start one through X, and Qt would start its D-Bus thread
# for the tray and the theme), no platform theme or accessibility bridge. What the sanitizer reports inside
# libraries not built with it is suppressed by library (scripts/tsan.supp), followed by the program's own
# lines.
function(ivra_tsan_environment out)
  cmake_parse_arguments(E "" "NAME;OPTIONS;SUPPRESSIONS" "" ${ARGN})
  set(_file ${CMAKE_BINARY_DIR}/tsan/${E_NAME}.supp)
  set(_parts ${CMAKE_SOURCE_DIR}/scripts/tsan.supp ${E_SUPPRESSIONS})
  set(_text "")
  foreach(_p IN LISTS _parts)
    file(READ ${_p} _lines)
    string(APPEND _text "${_lines}\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_p})
  endforeach()
  file(WRITE ${_file} "${_text}")
  set(_options "exitcode=66:second_deadlock_stack=1")
  if(E_OPTIONS)
    set(_options "${_options}:${E_OPTIONS}")
  endif()
  set(${out} "TSAN_OPTIONS=${_options}:suppressions=${_file}" ${IVRA_TEST_QUIET_DESKTOP} PARENT_SCOPE)
endfunction()
