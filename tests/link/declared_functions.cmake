# What both export checks share (check_exports.cmake for the shared library,
# check_dll_exports.cmake for the DLL): the functions that the public header
# HEADER declares, and the comparison of a library's exports with them.
#
# Sets `declared` to the sorted names of the functions that the header
# declares, and fails unless they are the interface's 29 and the one
# function beyond them, boardlink_set_time_limits. API_MACRO names the
# header's export macro (BOARDLINK_API by default); boardlink_module.h's,
# BOARDLINK_MODULE_API, has no count to keep.
if(NOT DEFINED API_MACRO)
  set(API_MACRO BOARDLINK_API)
endif()
file(READ ${HEADER} header)
string(REGEX MATCHALL "\n${API_MACRO} [^(;]*[ *][A-Za-z_][A-Za-z0-9_]*\\(" declarations "${header}")
set(declared)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${declaration}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)
list(LENGTH declared declared_count)
if(NOT API_MACRO STREQUAL "BOARDLINK_API")
  if(declared_count EQUAL 0)
    message(FATAL_ERROR "${HEADER} declares no ${API_MACRO} function")
  endif()
else()
  set(beyond_the_interface boardlink_set_time_limits)
  set(interface ${declared})
  list(REMOVE_ITEM interface ${beyond_the_interface})
  list(LENGTH interface interface_count)
  list(FILTER declared INCLUDE REGEX "^boardlink_")
  list(SORT declared)
  if(NOT interface_count EQUAL 29 OR NOT declared STREQUAL beyond_the_interface)
    message(FATAL_ERROR "the header declares ${declared_count} functions, not the interface's 29 and "
                        "${beyond_the_interface}: ${interface}; ${declared}")
  endif()
  set(declared ${interface} ${beyond_the_interface})
  list(SORT declared)
endif()

# Fails unless the names in the list `exported` are exactly the declared
# functions; `library` names the file for the message.
function(expect_declared_exports library exported)
  list(SORT exported)
  if(NOT exported STREQUAL declared)
    message(FATAL_ERROR "The exports of ${library} differ from the header's ${declared_count} functions.\n"
                        "declared: ${declared}\nexported: ${exported}")
  endif()
  message(STATUS "the exports of ${library} are the header's ${declared_count} functions")
endfunction()
