# Runs a command and fails unless it exits 0 and its output (standard output, then standard
# error) matches a regular expression. ctest's PASS_REGULAR_EXPRESSION alone passes a command
# that printed the expected lines and then failed; this checks both.
# Usage: cmake -DEXPECT=<regex> -P check_output.cmake -- <command> [<argument>...]
set(command)
set(after_dashes FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(after_dashes)
    # An argument of its own even where it holds a semicolon, which a CMake list splits at.
    string(REPLACE ";" "\\;" argument "${CMAKE_ARGV${i}}")
    list(APPEND command "${argument}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_dashes TRUE)
  endif()
endforeach()
if(NOT command OR NOT DEFINED EXPECT)
  message(FATAL_ERROR "usage: cmake -DEXPECT=<regex> -P check_output.cmake -- <command> [<argument>...]")
endif()
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
# Shown whatever the outcome, as ctest shows a test's own output.
message("${out}${err}")
if(NOT status STREQUAL "0")
  list(JOIN command " " shown)
  message(FATAL_ERROR "exit status ${status}, not 0: ${shown}")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output does not match ${EXPECT}")
endif()
