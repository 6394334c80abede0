# The Linux install: the client, its manual page, the udev rule, and the
# libraries with the headers of cmake/public_headers.cmake, installed under
# include/OrvaneHID so that a client, from include, writes
# #include <OrvaneHID/reader/clsLKM260.h>.
foreach(header IN LISTS ORVANE_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/OrvaneHID/${folder})
endforeach()

set_target_properties(orvane_core PROPERTIES EXPORT_NAME core)
set_target_properties(orvane_sim PROPERTIES EXPORT_NAME sim)
set_target_properties(orvane_mrz PROPERTIES EXPORT_NAME mrz POSITION_INDEPENDENT_CODE ON)
target_include_directories(orvane_mrz PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS orvane_core orvane_sim orvane_mrz EXPORT OrvaneHIDTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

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

# A file compressed as Debian keeps manual pages and changelogs (-n: no name
# or time stamp inside, so that the package is the same on every build).
find_program(ORVANE_GZIP gzip REQUIRED)
function(orvane_gzip source output)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${output}
                     COMMAND ${ORVANE_GZIP} -9nc ${source} > ${output}
                     DEPENDS ${source} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  string(MAKE_C_IDENTIFIER "orvane_gzip_${output}" target)
  add_custom_target(${target} ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${output})
endfunction()

orvane_gzip(${PROJECT_SOURCE_DIR}/tools/orvane-read/orvane-read.1 orvane-read.1.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane-read.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# /usr/share/doc/orvanehid: the copyright and changelog Debian wants of every
# package, the README with the pages it points to (docs/), the simulator's
# guide that the headers point to,
# and the consumer project as a complete example of find_package(OrvaneHID).
set(ORVANE_DEB_VERSION ${PROJECT_VERSION}-${ORVANE_DEB_RELEASE})
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvanehid)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian @ONLY)
orvane_gzip(${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian changelog.Debian.gz)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
               ${CMAKE_CURRENT_BINARY_DIR}/copyright @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
              ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${doc_dir})
set(doc_pages cpp layout linux packages performance serve testing windows)
list(TRANSFORM doc_pages PREPEND ${PROJECT_SOURCE_DIR}/docs/)
list(TRANSFORM doc_pages APPEND .md)
install(FILES ${doc_pages} DESTINATION ${doc_dir}/docs)
install(FILES ${PROJECT_SOURCE_DIR}/sim/README.md DESTINATION ${doc_dir}/sim)
install(FILES ${PROJECT_SOURCE_DIR}/tests/package/consumer/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/tests/package/consumer/read_one.cpp
        DESTINATION ${doc_dir}/examples/consumer)
install(FILES ${PROJECT_SOURCE_DIR}/tests/package/consumer/platform/clock.h
        DESTINATION ${doc_dir}/examples/consumer/platform)
# The alerts for a fleet's Prometheus that scrapes orvane-serve's metrics.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/orvane-rules.yml
        DESTINATION ${doc_dir}/examples/prometheus)
