# Fails when a file includes a header of a layer that its own layer does not
# depend on (cmake/layers.cmake), however the include is written: from the
# root, relative to the file, with "..", in angle brackets, or with the
# installed headers' prefix OrvaneHID/. Run by CTest as include_layers:
#   cmake -DSOURCE_DIR=<tree> -DTABLE=<build>/layers.txt [-DPUBLIC=h,h...] -P check_layers.cmake
# PUBLIC names the installed headers (cmake/public_headers.cmake): they must
# work from a client's include folder, so they include only one another, each
# as "OrvaneHID/<path>", and open no namespace but OrvaneHID.
# An include found neither beside the file nor under the root (a generated
# header, one from a target's own include folder) is the compiler's to find,
# unless it climbs with "..": that can only be a way round the layers.

cmake_policy(VERSION 3.20)

file(STRINGS ${TABLE} rows)
set(layers "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 folders)
  list(GET fields 2 allowed)
  string(REPLACE "," ";" folders "${folders}")
  string(REPLACE "," ";" allowed "${allowed}")
  list(APPEND layers ${name})
  set(folders_${name} ${folders})
  set(allowed_${name} ${allowed})
endforeach()

# The layer of a path under the root: the one with the longest folder that
# holds it; empty when none does.
function(layer_of path out)
  set(best "")
  set(best_length 0)
  foreach(name IN LISTS layers)
    foreach(folder IN LISTS folders_${name})
      string(LENGTH "${folder}" length)
      string(FIND "${path}" "${folder}/" at)
      if(at EQUAL 0 AND length GREATER best_length)
        set(best ${name})
        set(best_length ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" public "${PUBLIC}")

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.hpp
     ${SOURCE_DIR}/*.c ${SOURCE_DIR}/*.cc ${SOURCE_DIR}/*.cpp)
set(faults 0)
set(checked 0)
foreach(file IN LISTS files)
  if(file MATCHES "^(build[^/]*|out|\\.git)/")
    continue()
  endif()
  layer_of(${file} layer)
  if(layer STREQUAL "")
    message(SEND_ERROR "${file}: in no layer; give its folder one in cmake/layers.cmake")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  get_filename_component(dir ${file} DIRECTORY)
  set(installed FALSE)
  if(file IN_LIST public)
    set(installed TRUE)
    file(STRINGS ${SOURCE_DIR}/${file} spaces REGEX "^namespace ")
    foreach(line IN LISTS spaces)
      if(NOT line MATCHES "^namespace OrvaneHID( |::|$)")
        message(SEND_ERROR "${file} is installed and opens \"${line}\": what it declares "
                           "belongs in namespace OrvaneHID")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]+)[\">].*" "\\1;\\2" parts
           "${line}")
    list(GET parts 0 quote)
    list(GET parts 1 name)
    set(prefixed FALSE)
    string(REGEX REPLACE "^OrvaneHID/" "" unprefixed "${name}")
    if(NOT unprefixed STREQUAL name AND EXISTS ${SOURCE_DIR}/${unprefixed}
       AND NOT IS_DIRECTORY ${SOURCE_DIR}/${unprefixed})
      set(prefixed TRUE)
      get_filename_component(target ${SOURCE_DIR}/${unprefixed} ABSOLUTE)
    elseif(quote STREQUAL "\"" AND EXISTS ${SOURCE_DIR}/${dir}/${name}
       AND NOT IS_DIRECTORY ${SOURCE_DIR}/${dir}/${name})
      get_filename_component(target ${SOURCE_DIR}/${dir}/${name} ABSOLUTE)
    elseif(EXISTS ${SOURCE_DIR}/${name} AND NOT IS_DIRECTORY ${SOURCE_DIR}/${name})
      get_filename_component(target ${SOURCE_DIR}/${name} ABSOLUTE)
    elseif(name MATCHES "(^|/)\\.\\.(/|$)")
      # Not a file of the tree, yet it climbs: from a layer's include tree,
      # ".." reaches the trees beside it, which the compiler would allow.
      message(SEND_ERROR "${file} (layer ${layer}) includes \"${name}\", which climbs out "
                         "with \"..\" to no file of the tree")
      math(EXPR faults "${faults} + 1")
      continue()
    else()
      continue()
    endif()
    file(RELATIVE_PATH target ${SOURCE_DIR} ${target})
    if(installed AND NOT (prefixed AND target IN_LIST public))
      message(SEND_ERROR "${file} is installed and includes \"${name}\": an installed header "
                         "includes only installed ones, as \"OrvaneHID/<path>\"")
      math(EXPR faults "${faults} + 1")
    endif()
    layer_of(${target} target_layer)
    math(EXPR checked "${checked} + 1")
    if(NOT target_layer IN_LIST allowed_${layer})
      message(SEND_ERROR "${file} (layer ${layer}) includes \"${name}\" of layer "
                         "${target_layer}, which ${layer} does not depend on")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) across the layers' rules")
endif()
message(STATUS "${checked} includes between files of the tree, each within its layer's rules")
