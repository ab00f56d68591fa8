# Included by the checks of a built program's PE header: reads PROGRAM's header with OBJDUMP into
# `header` and its DllCharacteristics (hexadecimal digits) into `characteristics`, or fails.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE header RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed (${result})")
endif()
if(NOT header MATCHES "DllCharacteristics[ \t]+([0-9a-fA-F]+)")
  message(FATAL_ERROR "no DllCharacteristics in the PE header of ${PROGRAM}")
endif()
set(characteristics ${CMAKE_MATCH_1})
