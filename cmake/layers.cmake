# The floors of the tree, from the ground up, and what each may include.
#
# Every folder of sources belongs to one layer. A layer may include its own
# headers and those of the layers it depends on, directly or through them; a
# layer names only layers declared above it here, so the floors form no
# circle. Two things hold the rule:
#  - the build: a layer's sources see, as include folder, a tree made for it
#    in the build folder that holds its own headers and, through its
#    dependencies, those of the layers below, each at its path in the source
#    tree ("transport/modHidAPIs.h"); a header of a higher floor is not there,
#    and the include fails to compile. The top floors (tests, benchmarks,
#    fuzz targets, the VM rig), on which nothing stands, see the source root.
#  - the test include_layers (cmake/check_layers.cmake): every quoted include
#    of every file, however it is written, against this table.
#
# orvane_layer(NAME FOLDERS folder... [DEPENDS layer...] [TOP])
#   creates orvane_<NAME>_api, an interface target with the layer's include
#   tree and its dependencies' targets; link it to compile as that layer.
#   The layer's own headers are the *.h files directly in its folders (a
#   subfolder with a layer of its own is not part of it); those installed
#   (cmake/public_headers.cmake) are there under OrvaneHID/ as well, as a
#   client includes them. The top floors see every installed one so.

include(${CMAKE_CURRENT_LIST_DIR}/public_headers.cmake)
set(ORVANE_LAYERS "")
set(orvane_layer_tree_root ${PROJECT_BINARY_DIR}/layer-include)
file(REMOVE_RECURSE ${orvane_layer_tree_root})

# A link at <tree>/<name> to the source tree's header <header>.
function(orvane_link_header tree name header)
  get_filename_component(dir ${tree}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${tree}/${name} SYMBOLIC)
endfunction()

# The installed headers under their prefix, for the top floors.
set(orvane_installed_tree ${orvane_layer_tree_root}/installed)
foreach(header IN LISTS ORVANE_PUBLIC_HEADERS)
  orvane_link_header(${orvane_installed_tree} OrvaneHID/${header} ${header})
endforeach()

function(orvane_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TOP" "" "FOLDERS;DEPENDS")
  if(name IN_LIST ORVANE_LAYERS)
    message(FATAL_ERROR "layer ${name} is declared twice")
  endif()
  set(allowed ${name})
  foreach(dep IN LISTS arg_DEPENDS)
    if(NOT dep IN_LIST ORVANE_LAYERS)
      message(FATAL_ERROR "layer ${name} depends on ${dep}, which is not declared below it")
    endif()
    list(APPEND allowed ${ORVANE_LAYER_${dep}_ALLOWED})
  endforeach()
  list(REMOVE_DUPLICATES allowed)

  add_library(orvane_${name}_api INTERFACE)
  foreach(dep IN LISTS arg_DEPENDS)
    target_link_libraries(orvane_${name}_api INTERFACE orvane_${dep}_api)
  endforeach()
  if(arg_TOP)
    target_include_directories(orvane_${name}_api INTERFACE ${PROJECT_SOURCE_DIR}
                                                            ${orvane_installed_tree})
  else()
    set(tree ${orvane_layer_tree_root}/${name})
    file(MAKE_DIRECTORY ${tree})
    foreach(folder IN LISTS arg_FOLDERS)
      file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
           ${PROJECT_SOURCE_DIR}/${folder}/*.h)
      foreach(header IN LISTS headers)
        orvane_link_header(${tree} ${header} ${header})
        if(header IN_LIST ORVANE_PUBLIC_HEADERS)
          orvane_link_header(${tree} OrvaneHID/${header} ${header})
        endif()
      endforeach()
    endforeach()
    target_include_directories(orvane_${name}_api INTERFACE $<BUILD_INTERFACE:${tree}>)
  endif()

  set(ORVANE_LAYER_${name}_ALLOWED ${allowed} CACHE INTERNAL "")
  set(ORVANE_LAYER_${name}_FOLDERS ${arg_FOLDERS} CACHE INTERNAL "")
  set(ORVANE_LAYER_${name}_DEPENDS ${arg_DEPENDS} CACHE INTERNAL "")
  list(APPEND ORVANE_LAYERS ${name})
  set(ORVANE_LAYERS ${ORVANE_LAYERS} PARENT_SCOPE)
endfunction()

# A layer's compiled part: an object library orvane_<NAME> with its sources
# (add more with target_sources), compiled as the layer; orvane_core collects
# the objects of the core's layers.
function(orvane_layer_objects name)
  add_library(orvane_${name} OBJECT ${ARGN})
  target_link_libraries(orvane_${name} PUBLIC orvane_${name}_api)
  set_target_properties(orvane_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# The table for the include check: one line a layer,
# "name|folder,folder|allowed,allowed".
function(orvane_write_layer_table file)
  set(text "")
  foreach(name IN LISTS ORVANE_LAYERS)
    string(REPLACE ";" "," folders "${ORVANE_LAYER_${name}_FOLDERS}")
    string(REPLACE ";" "," allowed "${ORVANE_LAYER_${name}_ALLOWED}")
    string(APPEND text "${name}|${folders}|${allowed}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()

orvane_layer(common FOLDERS common)
orvane_layer(platform FOLDERS platform platform/portable DEPENDS common)
orvane_layer(platform_linux FOLDERS platform/linux DEPENDS platform)
orvane_layer(platform_windows FOLDERS platform/windows DEPENDS platform)
orvane_layer(wire FOLDERS wire DEPENDS common)
orvane_layer(transport FOLDERS transport DEPENDS wire platform common)
orvane_layer(timer FOLDERS timer DEPENDS platform)
orvane_layer(reader FOLDERS reader DEPENDS transport wire timer platform common)
orvane_layer(mrz FOLDERS mrz DEPENDS common)
orvane_layer(sim FOLDERS sim DEPENDS wire platform common)
orvane_layer(tools_shared FOLDERS tools/shared
             DEPENDS reader sim mrz platform_linux platform_windows)
orvane_layer(read FOLDERS tools/orvane-read DEPENDS tools_shared)
orvane_layer(serve FOLDERS tools/orvane-serve DEPENDS tools_shared)
orvane_layer(server FOLDERS server DEPENDS reader)
orvane_layer(sim_server FOLDERS sim_server DEPENDS server sim)
orvane_layer(vm FOLDERS vm DEPENDS reader sim platform_linux platform_windows TOP)
orvane_layer(tests FOLDERS tests DEPENDS vm read serve sim_server TOP)
orvane_layer(bench FOLDERS bench DEPENDS tests TOP)
orvane_layer(fuzz FOLDERS fuzz DEPENDS serve TOP)
orvane_layer(samples FOLDERS samples TOP)
