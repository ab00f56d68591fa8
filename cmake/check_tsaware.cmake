# Fails unless the program's PE header marks it terminal-server aware
# (IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, 0x8000 in DllCharacteristics).
# cmake -DOBJDUMP=<objdump> -DPROGRAM=<exe> -P check_tsaware.cmake
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE header RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed (${result})")
endif()
if(NOT header MATCHES "DllCharacteristics[ \t]+([0-9a-fA-F]+)")
  message(FATAL_ERROR "no DllCharacteristics in the PE header of ${PROGRAM}")
endif()
set(characteristics ${CMAKE_MATCH_1})
math(EXPR aware "0x${characteristics} & 0x8000")
if(aware EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} is not terminal-server aware: DllCharacteristics ${characteristics}")
endif()
message(STATUS "${PROGRAM}: DllCharacteristics ${characteristics}, terminal-server aware")
