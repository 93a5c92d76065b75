# Small helpers shared by the folder CMakeLists.

# velo_folder_library(<target> DEPS <libs...>)
# One static library per source folder, from every .cpp in the folder.
function(velo_folder_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${target} STATIC ${_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    # Headers only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# velo_program(<target> <output-name> SOURCES ... DEPS ...)
# Programs keep the system's own file names, ".exe" included.
function(velo_program target output)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output} SUFFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# velo_unit_tests(<folder> [SERIAL] DEPS ... [PROGRAMS ...] [SOURCES ...] [CHILDREN ...])
# One GoogleTest program per test folder, from every *_test.cpp in it, plus
# one helper program per child_*.cpp (processes that tests start). PROGRAMS
# are targets the tests start, built first. SERIAL tests run alone: they
# share machine-wide state such as the process list. SOURCES and CHILDREN
# name the files instead, for a build that takes only some of them.
function(velo_unit_tests name)
  cmake_parse_arguments(ARG "SERIAL" "" "DEPS;PROGRAMS;SOURCES;CHILDREN" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _sources)
  else()
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  add_executable(test_${name} ${_sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} velo_testsupport GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_PROGRAMS)
    add_dependencies(test_${name} ${ARG_PROGRAMS})
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 TEST_LIST test_${name}_TESTS)
  set(_serial "")
  if(ARG_SERIAL)
    set(_serial " RUN_SERIAL TRUE")
  endif()
  # The discovered tests' environment is set by a script that CTest reads after
  # the discovered list: gtest_discover_tests's PROPERTIES would split this
  # list and keep only its first variable.
  set(_env_script ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_environment.cmake)
  # Programs under Wine see the machine's files on drive Z:.
  # Host programs (the Linux stand-ins) keep their Unix paths.
  set(_drive "")
  set(_host_bin ${CMAKE_BINARY_DIR}/bin)
  if(WIN32)
    set(_drive "Z:")
    set(_host_bin ${VELO_HOST_BIN_DIR})
  endif()
  file(WRITE ${_env_script}
    "if(test_${name}_TESTS)\n"
    "  set_tests_properties(\${test_${name}_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"VELO_BIN_DIR=${_drive}${CMAKE_BINARY_DIR}/bin;VELO_TEST_BIN_DIR=${_drive}${CMAKE_BINARY_DIR}/tests;VELO_HOST_BIN_DIR=${_host_bin};QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp;TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp second_deadlock_stack=1\"${_serial})
"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_env_script})

  if(ARG_SOURCES)
    list(TRANSFORM ARG_CHILDREN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _children)
  else()
    file(GLOB _children CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/child_*.cpp)
  endif()
  foreach(src ${_children})
    get_filename_component(child ${src} NAME_WE)
    add_executable(${name}_${child} ${src})
    target_link_libraries(${name}_${child} PRIVATE ${ARG_DEPS} velo_testsupport)
    set_target_properties(${name}_${child} PROPERTIES OUTPUT_NAME ${child} RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${name})
    add_dependencies(test_${name} ${name}_${child})
  endforeach()
endfunction()
