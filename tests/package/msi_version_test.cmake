# cmake -DVERSION=x.y.z.w -P msi_version_test.cmake: prints the MSI's
# ProductVersion of that release ("-- 1.0.2"), or stops with an error when it
# does not fit (the package stage runs it on a table of cases).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/msi_version.cmake)
orvane_msi_version(mapped ${VERSION})
message(STATUS "${mapped}")
