# Header-only libraries the Windows build takes from the build host's Debian
# packages. A target sees them through a folder that holds only the library's
# own headers: the host's whole include folder would put its C library before
# MinGW's.
#
# orvane_host_headers(TARGET name FOLDER boost VARIABLE ORVANE_BOOST_INCLUDE_DIR
#                     CHECK boost/version.hpp PACKAGE libboost-dev)
#   creates the interface target `name` with <host include>/FOLDER seen as
#   FOLDER; the cache variable VARIABLE says where the host's headers are.
function(orvane_host_headers)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;FOLDER;VARIABLE;CHECK;PACKAGE" "")
  set(${arg_VARIABLE} /usr/include CACHE PATH
      "Where the ${arg_FOLDER} headers (${arg_CHECK}) are, for the Windows build")
  set(dir ${${arg_VARIABLE}})
  if(NOT EXISTS ${dir}/${arg_CHECK})
    message(FATAL_ERROR "${arg_FOLDER} headers not found in ${dir}: install "
                        "${arg_PACKAGE} or set ${arg_VARIABLE}")
  endif()
  set(only ${CMAKE_CURRENT_BINARY_DIR}/${arg_FOLDER}-headers)
  file(MAKE_DIRECTORY ${only})
  file(CREATE_LINK ${dir}/${arg_FOLDER} ${only}/${arg_FOLDER} SYMBOLIC)
  add_library(${arg_TARGET} INTERFACE)
  target_include_directories(${arg_TARGET} SYSTEM INTERFACE ${only})
endfunction()
