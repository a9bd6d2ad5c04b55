# Warnings are on everywhere; in CI they are fatal.
set(CRV_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  list(APPEND CRV_WARNINGS -Werror)
  message(STATUS "CI build: warnings are errors")
endif()

# Applies the project's warnings to one of our own targets (not to third-party code).
function(crv_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${CRV_WARNINGS}>)
endfunction()
