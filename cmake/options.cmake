# Every build option of the project, in one place. Checks that need the
# compiler run after project().

set(ORVANE_READER_VENDOR_ID "0xF0E1" CACHE STRING
    "USB vendor ID of the reader (16-bit); the product ID is always 0x0120")
set(ORVANE_SANITIZE "" CACHE STRING
    "Sanitizers to build with, e.g. address,undefined (Linux only)")
option(ORVANE_BUILD_TESTS "Build the test suites" ON)
option(ORVANE_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
option(ORVANE_BENCH "Build the benchmarks in bench/ (needs libbenchmark-dev)" OFF)
option(ORVANE_VM "Build the programs of the VM test rig in vm/" OFF)
set(ORVANE_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed, under the prefix (udev reads /usr/lib/udev/rules.d)")
set(ORVANE_PACKAGE_MAINTAINER "OrvaneHID developers <orvanehid@example.org>" CACHE STRING
    "Maintainer of the packages, \"Name <address>\": the .deb's Maintainer, its changelog and copyright, the MSIs' manufacturer")
set(ORVANE_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest's sources, built when no installed GoogleTest is found")

if(NOT ORVANE_READER_VENDOR_ID MATCHES "^0[xX][0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
  message(FATAL_ERROR "ORVANE_READER_VENDOR_ID must be a 16-bit hexadecimal number such as 0xF0E1, "
                      "not '${ORVANE_READER_VENDOR_ID}'")
endif()
# The ID as the udev rule and sysfs write it: four lower-case hex digits.
math(EXPR orvane_vid_value "${ORVANE_READER_VENDOR_ID}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" ORVANE_READER_VENDOR_HEX "${orvane_vid_value}")
string(LENGTH "${ORVANE_READER_VENDOR_HEX}" orvane_vid_length)
while(orvane_vid_length LESS 4)
  string(PREPEND ORVANE_READER_VENDOR_HEX "0")
  math(EXPR orvane_vid_length "${orvane_vid_length} + 1")
endwhile()
string(TOLOWER "${ORVANE_READER_VENDOR_HEX}" ORVANE_READER_VENDOR_HEX)

if(NOT ORVANE_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<> ]+@[^<> ]+>$")
  message(FATAL_ERROR "ORVANE_PACKAGE_MAINTAINER must read \"Name <address>\", "
                      "not '${ORVANE_PACKAGE_MAINTAINER}'")
endif()

if(ORVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ORVANE_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}: "
                      "configure with CC=clang CXX=clang++ or the 'fuzz' preset")
endif()
if(ORVANE_SANITIZE AND WIN32)
  message(FATAL_ERROR "ORVANE_SANITIZE is for Linux builds only")
endif()
option(ORVANE_BROWSER_TESTS "run orvane-serve's page in headless chromium (needs chromium, python3)"
       OFF)
option(ORVANE_MONITORING_TESTS
       "run orvane-serve's metrics under a real Prometheus and its systemd protocol (needs prometheus, python3, systemd)"
       OFF)
