# The include check on a small tree of its own: each way of reaching a higher
# floor must fail it, and the same tree without them must pass; so must each
# way an installed header would not work from a client's include folder.
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<folder> -P check_catches.cmake
cmake_policy(VERSION 3.20)

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/layers.txt "low|low|low\nhigh|high|high,low\n")
file(WRITE ${WORK}/tree/high/top.h "#pragma once\n")
file(WRITE ${WORK}/tree/low/base.h "#pragma once\n")
file(WRITE ${WORK}/tree/high/ok.cpp "#include \"low/base.h\"\n#include \"top.h\"\n")

function(check expect_pass what)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/tree -DTABLE=${WORK}/layers.txt
                          -DPUBLIC=low/base.h,low/api.h -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(expect_pass AND NOT rc EQUAL 0)
    message(FATAL_ERROR "the check failed ${what}")
  elseif(NOT expect_pass AND rc EQUAL 0)
    message(FATAL_ERROR "the check passed ${what}")
  endif()
endfunction()

check(TRUE "a tree within its rules")
foreach(spelling "high/top.h" "../high/top.h" "<high/top.h>" "../high_tree/high/top.h"
                 "OrvaneHID/high/top.h")
  if(spelling MATCHES "^<")
    set(line "#include ${spelling}\n")
  else()
    set(line "#include \"${spelling}\"\n")
  endif()
  file(WRITE ${WORK}/tree/low/bad.cpp "${line}")
  check(FALSE "with ${spelling} in the lower floor")
endforeach()
file(REMOVE ${WORK}/tree/low/bad.cpp)

# low/base.h and low/api.h are installed, low/inner.h is not.
file(WRITE ${WORK}/tree/low/inner.h "#pragma once\n")
file(WRITE ${WORK}/tree/low/api.h "#pragma once\nnamespace OrvaneHID {}\n")
set(good "#pragma once\n#include <vector>\n#include \"OrvaneHID/low/api.h\"\n"
         "namespace OrvaneHID::low {\n}  // namespace OrvaneHID::low\n")
file(WRITE ${WORK}/tree/low/base.h ${good})
check(TRUE "with an installed header within its rules")
foreach(fault "#include \"low/api.h\"" "#include \"api.h\"" "#include <low/api.h>"
              "#include \"OrvaneHID/low/inner.h\"" "#include \"inner.h\"" "namespace low {}"
              "namespace orvane::low {}")
  file(WRITE ${WORK}/tree/low/base.h ${good} "${fault}\n")
  check(FALSE "with ${fault} in an installed header")
endforeach()
