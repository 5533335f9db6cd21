# Compares the ABI of a built libboardlink.so.1 with the one stored in the
# repository (src/boardlink.abi; libboardlink_module.so.1's is in
# src/module/boardlink_module.abi), as abidw describes the interface's
# functions and the types they take. Any difference fails: a change that
# breaks callers needs a new SONAME (docs/packages.md), and an addition
# goes into the stored file in the same commit, with UPDATE=ON:
#   cmake -DLIBRARY=build/ci/src/libboardlink.so.1 -DSTORED=src/boardlink.abi
#         -DSOURCE_DIR=. -DUPDATE=ON -P tests/abi/check_abi.cmake
cmake_minimum_required(VERSION 3.25)
foreach(input LIBRARY STORED SOURCE_DIR)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "${input} not given")
  endif()
endforeach()
find_program(ABIDW abidw)
find_program(ABIDIFF abidiff)
if(NOT ABIDW OR NOT ABIDIFF)
  message(FATAL_ERROR "abidw and abidiff not found: install abigail-tools (scripts/setup.sh does)")
endif()

# Only what callers see, without paths or line numbers that differ between
# checkouts, and without the libraries it needs, which the system decides.
get_filename_component(source_dir ${SOURCE_DIR} ABSOLUTE)
get_filename_component(library ${LIBRARY} ABSOLUTE)
get_filename_component(library_dir ${library} DIRECTORY)
get_filename_component(stored_name ${STORED} NAME)
set(fresh ${library_dir}/${stored_name})
execute_process(COMMAND ${ABIDW} --no-corpus-path --no-show-locs --no-comp-dir-path --no-elf-needed
                        --type-id-style hash --exported-interfaces-only --drop-private-types
                        --headers-dir ${source_dir}/include --out-file ${fresh} ${library}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "abidw ${library} failed")
endif()
file(READ ${fresh} described)
string(REPLACE "path='${source_dir}/" "path='" described "${described}")
file(WRITE ${fresh} "${described}")

if(UPDATE)
  file(COPY_FILE ${fresh} ${STORED})
  message(STATUS "stored the ABI of ${library} in ${STORED}")
  return()
endif()

execute_process(COMMAND ${ABIDIFF} --no-show-locs ${STORED} ${fresh} OUTPUT_VARIABLE report ERROR_VARIABLE report
                RESULT_VARIABLE status)
# abidiff's status is a bit set: 4 the ABI changed, 8 incompatibly. It
# counts a function whose types changed as a compatible change, which for
# callers of a C interface it is not: anything but additions breaks them.
string(REGEX MATCHALL "[0-9]+ Removed, [0-9]+ Changed" lost "${report}")
string(REGEX MATCH "[1-9]" breaks "${lost}")
if(status EQUAL 0)
  message(STATUS "the ABI of ${library} is the stored one")
elseif(status GREATER_EQUAL 8 OR (status GREATER_EQUAL 4 AND breaks))
  message(FATAL_ERROR "${library} breaks callers of the stored ABI; that needs a new SONAME "
                      "(docs/packages.md):\n${report}")
elseif(status GREATER_EQUAL 4)
  message(FATAL_ERROR "${library} adds to the stored ABI; store it in the same commit "
                      "(UPDATE=ON, see tests/abi/check_abi.cmake):\n${report}")
else()
  message(FATAL_ERROR "abidiff failed (status ${status}):\n${report}")
endif()
