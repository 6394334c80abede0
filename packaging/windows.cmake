# The Windows install, one folder per architecture, zipped by CPack:
#   OrvaneHID.dll                    the component (its type library inside)
#   orvane-serve.exe                 the local document service for web pages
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

# The Windows Installer package of this architecture, beside the zip:
#   OrvaneHID-<version>-<win32|win64>.msi and its .sha256
# (target orvane_msi; the package presets build it). It installs the stripped
# DLL, orvane-serve.exe and include\ into Program Files (x86)\OrvaneHID (32-bit, on 64-bit
# Windows) or Program Files\OrvaneHID (64-bit) and registers the component
# through its Registry table (OrvaneHID.wxs.in says why not the Class, ProgId
# and TypeLib tables).
find_program(ORVANE_WIXL wixl)
find_program(ORVANE_MSIBUILD msibuild)
set(msi_name OrvaneHID-${PROJECT_VERSION}-${ORVANE_WINDOWS_NAME}.msi)
set(msi ${PROJECT_BINARY_DIR}/${msi_name})
if(ORVANE_WIXL AND ORVANE_MSIBUILD)
  # Fixed identities: the product code changes with the version (so that a
  # newer one is an upgrade), the upgrade code and the component GUIDs never.
  set(msi_namespace 6f1d3c52-8a41-4f0b-9d7e-2c5b8e4a9f10)
  function(orvane_msi_uuid var name)
    string(UUID uuid NAMESPACE ${msi_namespace} NAME ${name} TYPE SHA1 UPPER)
    set(${var} "{${uuid}}" PARENT_SCOPE)
  endfunction()
  orvane_msi_uuid(ORVANE_MSI_PRODUCT_CODE "product ${ORVANE_WINDOWS_NAME} ${PROJECT_VERSION}")
  orvane_msi_uuid(ORVANE_MSI_UPGRADE_CODE "upgrade ${ORVANE_WINDOWS_NAME}")
  orvane_msi_uuid(ORVANE_MSI_SERVER_GUID "component server ${ORVANE_WINDOWS_NAME}")
  orvane_msi_uuid(ORVANE_MSI_INCLUDE_GUID "component include ${ORVANE_WINDOWS_NAME}")
  orvane_msi_uuid(ORVANE_MSI_SERVE_GUID "component serve ${ORVANE_WINDOWS_NAME}")
  orvane_msi_uuid(ORVANE_MSI_SHARED_GUID "component shared")
  orvane_msi_uuid(ORVANE_MSI_PROGID_GUID "component progid")
  orvane_msi_uuid(ORVANE_MSI_PROGID_VIEW64_GUID "component progid view win64")
  # The GUIDs from the interface definition, where they are written once.
  file(READ ${PROJECT_SOURCE_DIR}/server/OrvaneHID.idl idl_text)
  foreach(pair "LIBID;library OrvaneHID" "CLSID;coclass clsLKM260" "IID;interface _clsLKM260"
               "DIID;dispinterface __clsLKM260")
    list(GET pair 0 var)
    list(GET pair 1 declaration)
    string(REGEX MATCH "uuid\\(([0-9a-fA-F-]+)\\)[^]]*\\][ \t\r\n]*${declaration}" match "${idl_text}")
    if(NOT CMAKE_MATCH_1)
      message(FATAL_ERROR "no uuid for '${declaration}' in server/OrvaneHID.idl")
    endif()
    string(TOUPPER "{${CMAKE_MATCH_1}}" ORVANE_${var})
  endforeach()
  # The maintainer's name goes into an XML attribute of the .wxs.
  string(REGEX REPLACE " *<.*" "" ORVANE_MSI_MANUFACTURER "${ORVANE_PACKAGE_MAINTAINER}")
  string(REPLACE "&" "&amp;" ORVANE_MSI_MANUFACTURER "${ORVANE_MSI_MANUFACTURER}")
  string(REPLACE "<" "&lt;" ORVANE_MSI_MANUFACTURER "${ORVANE_MSI_MANUFACTURER}")
  string(REPLACE ">" "&gt;" ORVANE_MSI_MANUFACTURER "${ORVANE_MSI_MANUFACTURER}")
  string(REPLACE "\"" "&quot;" ORVANE_MSI_MANUFACTURER "${ORVANE_MSI_MANUFACTURER}")
  string(REPLACE "'" "&apos;" ORVANE_MSI_MANUFACTURER "${ORVANE_MSI_MANUFACTURER}")
  include(${PROJECT_SOURCE_DIR}/cmake/msi_version.cmake)
  orvane_msi_version(ORVANE_MSI_VERSION ${PROJECT_VERSION})
  if(ORVANE_DLL_BITS EQUAL 64)
    set(ORVANE_MSI_PLATFORM x64)
    set(ORVANE_MSI_WIN64 yes)
    set(ORVANE_MSI_PROGRAM_FILES ProgramFiles64Folder)
    # The ProgID in the 64-bit view, for systems that keep the views' ProgIDs
    # apart (OrvaneHID.wxs.in says why it is only for those). The search's
    # property is public, as AppSearch's must be, and AppSearch keeps a value
    # given on the command line when it finds nothing: it is emptied first,
    # so that only the search sets it.
    set(ORVANE_MSI_VIEWS_APART_SEARCH
        "    <Property Id=\"PROGIDVIEWSAPART\">
      <RegistrySearch Id=\"ViewsApartSearch\" Root=\"HKLM\" Key=\"System\\CurrentControlSet\\Services\\winebus\"
                      Name=\"ImagePath\" Type=\"raw\" Win64=\"yes\"/>
    </Property>
    <CustomAction Id=\"ClearViewsApart\" Property=\"PROGIDVIEWSAPART\" Value=\"\"/>
")
    set(ORVANE_MSI_VIEWS_APART_CLEAR "      <Custom Action=\"ClearViewsApart\" Before=\"AppSearch\"/>\n")
    set(ORVANE_MSI_PROGID_VIEW64
        "          <Component Id=\"ProgIdView64\" Guid=\"${ORVANE_MSI_PROGID_VIEW64_GUID}\" Win64=\"yes\">
            <RegistryValue Root=\"HKCR\" Key=\"OrvaneHID.clsLKM260\" Type=\"string\" Value=\"OrvaneHID.clsLKM260\"/>
            <RegistryValue Root=\"HKCR\" Key=\"OrvaneHID.clsLKM260\\CLSID\" Type=\"string\" Value=\"${ORVANE_CLSID}\" KeyPath=\"yes\"/>
          </Component>
")
    set(ORVANE_MSI_PROGID_VIEW64_REF "      <ComponentRef Id=\"ProgIdView64\"/>\n")
  else()
    set(ORVANE_MSI_PLATFORM x86)
    set(ORVANE_MSI_WIN64 no)
    set(ORVANE_MSI_PROGRAM_FILES ProgramFilesFolder)
    set(ORVANE_MSI_VIEWS_APART_SEARCH "")
    set(ORVANE_MSI_VIEWS_APART_CLEAR "")
    set(ORVANE_MSI_PROGID_VIEW64 "")
    set(ORVANE_MSI_PROGID_VIEW64_REF "")
  endif()
  # wixl takes the files by paths relative to where it runs: a stage folder.
  set(msi_dir ${CMAKE_CURRENT_BINARY_DIR}/msi)
  set(msi_include ${PROJECT_SOURCE_DIR}/server/OrvaneHID.idl ${generated}/OrvaneHID_h.h
                  ${generated}/OrvaneHID_i.c)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/OrvaneHID.wxs.in ${msi_dir}/OrvaneHID.wxs @ONLY)
  add_custom_command(
    OUTPUT ${msi}
    COMMAND ${CMAKE_COMMAND} -E make_directory include
    COMMAND ${CMAKE_STRIP} -o OrvaneHID.dll $<TARGET_FILE:OrvaneHID>
    COMMAND ${CMAKE_STRIP} -o orvane-serve.exe $<TARGET_FILE:orvane-serve>
    COMMAND ${CMAKE_COMMAND} -E copy ${msi_include} include
    COMMAND ${ORVANE_WIXL} -a ${ORVANE_MSI_PLATFORM} -o ${msi} OrvaneHID.wxs
    COMMAND ${CMAKE_COMMAND} -DMSIBUILD=${ORVANE_MSIBUILD} -DMSI=${msi} -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_CURRENT_LIST_DIR}/windows/finish_msi.cmake
    DEPENDS OrvaneHID orvane-serve orvane_idl ${msi_dir}/OrvaneHID.wxs ${msi_include}
            ${CMAKE_CURRENT_LIST_DIR}/windows/finish_msi.cmake
    WORKING_DIRECTORY ${msi_dir} VERBATIM
    COMMENT "Windows Installer package ${msi_name}")
  add_custom_target(orvane_msi DEPENDS ${msi})
else()
  add_custom_target(orvane_msi COMMAND ${CMAKE_COMMAND} -E echo
                                       "wixl or msibuild is missing (apt-get install wixl msitools): no ${msi_name}"
                    COMMAND ${CMAKE_COMMAND} -E false)
endif()
