# The Linux install: the client, its manual page, the udev rule, and the
# libraries with a deliberate set of public headers (nothing test-only, nothing
# internal), installed under include/OrvaneHID so that a client includes them
# as the tree does: #include "reader/clsLKM260.h". The zone library's header
# is its PUBLIC_HEADER (mrz/mrz.h).
set(orvane_public_headers
    common/orvane_types.h
    platform/clock.h
    platform/hid_platform.h
    platform/message_loop.h
    reader/clsLKM260.h
    timer/poll_target.h
    sim/device_model.h
    sim/simulated_bus.h
    sim/simulated_reader.h)
foreach(header IN LISTS orvane_public_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OrvaneHID/${folder})
endforeach()

set_target_properties(orvane_core PROPERTIES EXPORT_NAME core)
set_target_properties(orvane_sim PROPERTIES EXPORT_NAME sim)
# Its header as a path from here: install() reads it relative to this folder.
set_target_properties(orvane_mrz PROPERTIES EXPORT_NAME mrz POSITION_INDEPENDENT_CODE ON
                                            PUBLIC_HEADER ${PROJECT_SOURCE_DIR}/mrz/mrz.h)
target_include_directories(orvane_mrz PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/OrvaneHID>)
install(TARGETS orvane_core orvane_sim orvane_mrz EXPORT OrvaneHIDTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OrvaneHID/mrz)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneHID)
install(EXPORT OrvaneHIDTargets NAMESPACE OrvaneHID:: DESTINATION ${config_dir})
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OrvaneHIDConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/OrvaneHIDConfig.cmake
                              INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvaneHIDConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvaneHIDConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/OrvaneHIDConfigVersion.cmake
        DESTINATION ${config_dir})

# The rule for the vendor ID this build was made for.
configure_file(${CMAKE_CURRENT_LIST_DIR}/70-orvane-reader.rules.in
               ${CMAKE_CURRENT_BINARY_DIR}/70-orvane-reader.rules @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/70-orvane-reader.rules
        DESTINATION ${ORVANE_UDEV_RULES_DIR})

# The manual page, compressed as Debian keeps them.
find_program(ORVANE_GZIP gzip)
set(man_page ${PROJECT_SOURCE_DIR}/tools/orvane-read/orvane-read.1)
if(ORVANE_GZIP)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/orvane-read.1.gz
                     COMMAND ${ORVANE_GZIP} -9nc ${man_page} > orvane-read.1.gz
                     DEPENDS ${man_page} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_target(orvane_man_page ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/orvane-read.1.gz)
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/orvane-read.1.gz)
endif()
install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
