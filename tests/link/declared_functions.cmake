# Sets `declared` to the sorted names of the functions that the public header
# HEADER declares, and fails unless there are the interface's 29.
file(READ ${HEADER} header)
string(REGEX MATCHALL "\nBOARDLINK_API [^(;]*[ *][A-Za-z_][A-Za-z0-9_]*\\(" declarations "${header}")
set(declared)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${declaration}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)
list(LENGTH declared declared_count)
if(NOT declared_count EQUAL 29)
  message(FATAL_ERROR "the header declares ${declared_count} functions, not 29: ${declared}")
endif()
