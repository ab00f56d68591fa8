# Fails unless the program's PE header marks it terminal-server aware
# (IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE, 0x8000 in DllCharacteristics).
# cmake -DOBJDUMP=<objdump> -DPROGRAM=<exe> -P check_tsaware.cmake
include(${CMAKE_CURRENT_LIST_DIR}/read_pe_header.cmake)
math(EXPR aware "0x${characteristics} & 0x8000")
if(aware EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} is not terminal-server aware: DllCharacteristics ${characteristics}")
endif()
message(STATUS "${PROGRAM}: DllCharacteristics ${characteristics}, terminal-server aware")
