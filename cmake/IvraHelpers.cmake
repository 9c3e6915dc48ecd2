# Build helpers shared by every folder.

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

# ivra_add_tests(NAME name LABEL label SOURCES ... LIBS ...)
# One GoogleTest program per call, its tests registered with CTest under the label.
function(ivra_add_tests)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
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
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${_lock}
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
