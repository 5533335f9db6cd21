# Checks a built boardlink.dll: it exports exactly the functions that the
# public header declares, under their plain names, and imports only DLLs of
# the system. Run with cmake -DDLL=... -DHEADER=... -DOBJDUMP=... -P.
cmake_minimum_required(VERSION 3.25)
foreach(input DLL HEADER OBJDUMP)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "${input} not given")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/declared_functions.cmake)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

# Export names follow the "[Ordinal/Name Pointer] Table" heading, one per line
# as "[   n] Name". Square brackets group list items in CMake: drop them first.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]*\\[ *[0-9]+\\] [^\n]*\n)*)" table "${dump}")
string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] ([^\n]*)\n" "\\1;" exported "${CMAKE_MATCH_1}")
list(REMOVE_ITEM exported "")
expect_declared_exports(${DLL} "${exported}")

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(system_dlls kernel32.dll ws2_32.dll msvcrt.dll ucrtbase.dll ntdll.dll advapi32.dll user32.dll)
# boardlink_module.dll is built on boardlink.dll (-DALSO_IMPORTS=boardlink.dll).
list(APPEND system_dlls ${ALSO_IMPORTS})
foreach(import IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${import}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls AND NOT dll MATCHES "^api-ms-win-")
    message(FATAL_ERROR "The DLL imports ${dll}, which is not a DLL of the system")
  endif()
  list(APPEND imported ${dll})
endforeach()
message(STATUS "${declared_count} exports as declared; imports: ${imported}")
