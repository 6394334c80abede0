# The Windows install, one folder per architecture, zipped by CPack:
#   OrvaneHID.dll                    the component (its type library inside)
#   register.cmd, unregister.cmd     regsvr32 of the DLL's own bitness
#   include/OrvaneHID.idl            the interface definition
#   include/OrvaneHID_h.h, _i.c      declarations and GUIDs for early-bound C++
#   samples/                         VBScript, VBA/VB6, C#, C++ clients
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(ORVANE_WINDOWS_NAME win64)
  set(ORVANE_DLL_BITS 64)
else()
  set(ORVANE_WINDOWS_NAME win32)
  set(ORVANE_DLL_BITS 32)
endif()

# The DLL alone (no import library: clients create it through COM), stripped
# by CPack.
install(TARGETS OrvaneHID RUNTIME DESTINATION . ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
set(generated ${PROJECT_BINARY_DIR}/server/generated)
install(FILES ${PROJECT_SOURCE_DIR}/server/OrvaneHID.idl ${generated}/OrvaneHID_h.h
              ${generated}/OrvaneHID_i.c
        DESTINATION include)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/samples/ DESTINATION samples)

foreach(action register unregister)
  if(action STREQUAL "register")
    set(ORVANE_REGSVR32_FLAGS "/s")
  else()
    set(ORVANE_REGSVR32_FLAGS "/s /u")
  endif()
  set(ORVANE_ACTION ${action})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/register.cmd.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${action}.cmd @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${action}.cmd DESTINATION .)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt.in
               ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)
