# Warnings and sanitizers for every target of the project.
add_library(boardlink_options INTERFACE)
target_compile_options(boardlink_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
  $<$<BOOL:${BOARDLINK_WARNINGS_AS_ERRORS}>:-Werror>)
# g++ 12 at -O3 (the bench preset) warns of overlapping copies inside
# std::string's own code where boardctl joins strings: a false positive of
# its -Wrestrict, which later versions no longer give.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(boardlink_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(BOARDLINK_SANITIZE)
  target_compile_options(boardlink_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                     -fno-omit-frame-pointer)
  target_link_options(boardlink_options INTERFACE -fsanitize=address,undefined)
endif()
if(BOARDLINK_THREAD_SANITIZER)
  if(BOARDLINK_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
  endif()
  # Asio's fences, which g++ warns that ThreadSanitizer does not follow, are
  # boardsim's; the library and its tests use none.
  target_compile_options(boardlink_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(boardlink_options INTERFACE -fsanitize=thread)
endif()
if(BOARDLINK_BUILD_FUZZERS)
  # Coverage feedback for libFuzzer in every object; the fuzzers link its runtime.
  target_compile_options(boardlink_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
