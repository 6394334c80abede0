# The include check on a small tree of its own: each way of reaching a higher
# floor must fail it, and the same tree without them must pass.
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<folder> -P check_catches.cmake
cmake_policy(VERSION 3.20)

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/layers.txt "low|low|low\nhigh|high|high,low\n")
file(WRITE ${WORK}/tree/high/top.h "#pragma once\n")
file(WRITE ${WORK}/tree/low/base.h "#pragma once\n")
file(WRITE ${WORK}/tree/high/ok.cpp "#include \"low/base.h\"\n#include \"top.h\"\n")

function(check expect_pass what)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/tree -DTABLE=${WORK}/layers.txt
                          -P ${CHECK} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(expect_pass AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the check failed ${what}")
  elseif(NOT expect_pass AND rc EQUAL 0)
    message(FATAL_ERROR "the check passed ${what}")
  endif()
endfunction()

check(TRUE "a tree within its rules")
foreach(spelling "high/top.h" "../high/top.h" "<high/top.h>" "../high_tree/high/top.h")
  if(spelling MATCHES "^<")
    set(line "#include ${spelling}\n")
  else()
    set(line "#include \"${spelling}\"\n")
  endif()
  file(WRITE ${WORK}/tree/low/bad.cpp "${line}")
  check(FALSE "with ${spelling} in the lower floor")
endforeach()
