# What wixl cannot express, set in the built package with msibuild: SECURE (a
# ;-list of public properties) joins SecureCustomProperties beside what wixl
# put there (wixl ignores Property/@Secure), then each statement of the file
# SQL (one a line; "--" lines and blank lines skipped) is run.
#   cmake -DMSIBUILD= -DMSIINFO= -DMSI= -DSECURE= -DSQL= -P PostProcess.cmake
function(run_query query)
  execute_process(COMMAND ${MSIBUILD} ${MSI} -q "${query}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msibuild ${MSI}: ${query} failed: ${err}")
  endif()
endfunction()

execute_process(COMMAND ${MSIINFO} export ${MSI} Property OUTPUT_VARIABLE _table RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot read the Property table of ${MSI}")
endif()
set(_present "")
if(_table MATCHES "\nSecureCustomProperties\t([^\r\n]*)")
  set(_present "${CMAKE_MATCH_1}")
endif()
set(_all ${_present} ${SECURE})
list(REMOVE_DUPLICATES _all)
list(JOIN _all ";" _value)
if(_present STREQUAL "")
  run_query("INSERT INTO `Property` (`Property`, `Value`) VALUES ('SecureCustomProperties', '${_value}')")
else()
  run_query("UPDATE `Property` SET `Value` = '${_value}' WHERE `Property` = 'SecureCustomProperties'")
endif()

file(STRINGS ${SQL} _lines)
foreach(_line ${_lines})
  if(_line MATCHES "^[ \t]*$" OR _line MATCHES "^--")
    continue()
  endif()
  run_query("${_line}")
endforeach()
