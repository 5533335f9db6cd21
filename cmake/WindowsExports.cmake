# The DLL's export list, made from the version script that restricts the
# shared library's exports on Linux, so that one list serves both.

# The names in the global section of a GNU ld version script.
function(boardlink_exported_names map_file out_var)
  file(READ ${map_file} map)
  string(REGEX MATCH "global:([^}]*)local:" global_section "${map}")
  if(NOT global_section)
    message(FATAL_ERROR "${map_file}: no global section")
  endif()
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${CMAKE_MATCH_1}")
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# An optional third argument names the DLL (boardlink.dll by default).
function(boardlink_write_def_file map_file def_file)
  set(dll boardlink.dll)
  if(ARGC GREATER 2)
    set(dll ${ARGV2})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map_file})
  boardlink_exported_names(${map_file} names)
  list(JOIN names "\n  " exports)
  file(CONFIGURE OUTPUT ${def_file} CONTENT "LIBRARY ${dll}\nEXPORTS\n  ${exports}\n" @ONLY)
endfunction()
