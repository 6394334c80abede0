# The last steps of an MSI that wixl made, run by the orvane_msi target:
#   cmake -DMSIBUILD=msibuild -DMSI=file.msi -DVERSION=x.y.z.w -P finish_msi.cmake
# wixl records no file version: the DLL gets that of its version block, so
# that Windows Installer compares versions when it replaces or repairs it (and
# no hash, which is for unversioned files only). Then the checksum file beside
# the MSI, as sha256sum writes it.
execute_process(
  COMMAND ${MSIBUILD} ${MSI}
          -q "UPDATE File SET Version = '${VERSION}', Language = '1033' WHERE File = 'OrvaneHID.dll'"
          -q "DELETE FROM MsiFileHash WHERE File_ = 'OrvaneHID.dll'"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msibuild could not set the DLL's version in ${MSI}")
endif()
file(SHA256 ${MSI} hash)
get_filename_component(name ${MSI} NAME)
file(WRITE ${MSI}.sha256 "${hash}  ${name}\n")
