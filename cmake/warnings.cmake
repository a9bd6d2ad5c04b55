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

# Shared libraries must resolve every symbol at link time, except under clang's
# sanitizers, whose runtime lives in the executable.
if(CRV_FUZZ OR CRV_SANITIZE)
  set(CRV_NO_UNDEFINED "")
else()
  set(CRV_NO_UNDEFINED -Wl,--no-undefined)
endif()
