# Fails unless the program is built hardened: its PE header marks it for ASLR (DYNAMIC_BASE 0x40, with
# its relocations kept), high-entropy ASLR (HIGH_ENTROPY_VA 0x20, when HIGH_ENTROPY is ON) and DEP
# (NX_COMPAT 0x100); it carries the stack protector's failure handler; and its import table names only
# Windows' KnownDLLs (no runtime DLL of the toolchain, such as libssp-0.dll, and no system DLL that
# Windows would first look for in the program's own folder).
# It also checks what the README says the compiler's checks cover in the program's own code (the static
# library LIBRARY that holds all of it but wmain): the stack protector's check (__stack_chk_fail) is
# called, and the fortified calls (__*_chk, and __chk_fail of an inline size check) are exactly those
# named in CHECKED.
# A DLL that a host process loads (the setup package's custom actions, loaded by msiexec) may also import
# what its host has already loaded (ALREADY_LOADED): Windows then uses the loaded module and searches no
# folder. Without LIBRARY the calls of the program's own code are not checked.
# cmake -DOBJDUMP=<objdump> -DNM=<nm> -DPROGRAM=<exe> -DLIBRARY=<lib.a> -DCHECKED=<names> -DHIGH_ENTROPY=ON|OFF
#       [-DALREADY_LOADED=<names>] -P check_hardening.cmake
cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/read_pe_header.cmake)
set(marks "DYNAMIC_BASE=0x40" "NX_COMPAT=0x100")
if(HIGH_ENTROPY)
  list(APPEND marks "HIGH_ENTROPY_VA=0x20")
endif()
foreach(mark IN LISTS marks)
  string(REPLACE "=" ";" pair ${mark})
  list(GET pair 0 name)
  list(GET pair 1 bit)
  math(EXPR set "0x${characteristics} & ${bit}")
  if(set EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} lacks ${name}: DllCharacteristics ${characteristics}")
  endif()
endforeach()
# A program whose relocations were stripped is loaded at its preferred base whatever the mark says.
if(header MATCHES "relocations stripped")
  message(FATAL_ERROR "${PROGRAM} has no relocations: ASLR can't move it")
endif()
file(STRINGS ${PROGRAM} smashing LIMIT_COUNT 1 REGEX "stack smashing detected")
if(NOT smashing)
  message(FATAL_ERROR "${PROGRAM} has no stack protector")
endif()
# Windows' KnownDLLs: the values of HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs
# that Windows 7, 10 and 11 all carry by default. Windows maps these from System32 whatever lies beside
# the program; any other DLL (newdev, crypt32, cfgmgr32, wtsapi32, userenv, ...) it would look for in
# the program's folder first, so the programs load those at run time from System32 instead.
set(known_dlls advapi32 gdi32 kernel32 msvcrt ole32 oleaut32 rpcrt4 sechost setupapi shell32 shlwapi user32
    ws2_32)
string(REPLACE "," ";" already_loaded "${ALREADY_LOADED}")
list(APPEND known_dlls ${already_loaded})
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${header}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: (.+)\\.[dD][lL][lL]$" "\\1" dll "${line}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST known_dlls)
    message(FATAL_ERROR "${PROGRAM} imports ${line}, which is not one of Windows' KnownDLLs")
  endif()
endforeach()
if(NOT LIBRARY)
  message(STATUS "${PROGRAM}: DllCharacteristics ${characteristics} (${marks}), stack protector, imports only KnownDLLs or ${ALREADY_LOADED}")
  return()
endif()
execute_process(COMMAND ${NM} -u ${LIBRARY} OUTPUT_VARIABLE undefined RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
# i686 names carry one more leading underscore than x86_64 names.
string(REGEX MATCHALL "U _*stack_chk_fail" protector "${undefined}")
if(NOT protector)
  message(FATAL_ERROR "the program's own code (${LIBRARY}) never calls the stack protector's check")
endif()
# A fortified call is a checked function (__memcpy_chk, ...) or an inline size check that calls
# __chk_fail.
string(REGEX MATCHALL "U _*([a-z0-9]+_chk|chk_fail)[\r\n]" fortified "${undefined}")
set(found "")
foreach(call IN LISTS fortified)
  string(REGEX REPLACE "^U _*([a-z0-9]+_chk|chk_fail).*$" "__\\1" call "${call}")
  list(APPEND found ${call})
endforeach()
list(REMOVE_DUPLICATES found)
list(SORT found)
string(REPLACE "," ";" expected "${CHECKED}")
list(SORT expected)
if(NOT "${found}" STREQUAL "${expected}")
  message(FATAL_ERROR "fortified calls in ${LIBRARY}: '${found}', the README says '${expected}'")
endif()
message(STATUS "${PROGRAM}: DllCharacteristics ${characteristics} (${marks}), stack protector, imports only KnownDLLs, fortified calls '${found}'")
