# The last steps of an MSI that wixl made, run by the orvane_msi target:
#   cmake -DMSIBUILD=msibuild -DMSI=file.msi -DVERSION=x.y.z.w -P finish_msi.cmake
# wixl records no file version: the DLL gets that of its version block, so
# that Windows Installer compares versions when it replaces or repairs it (and
# no hash, which is for unversioned files only). Then the checksum file beside
# the MSI, as sha256sum writes it.
#
# Then what wixl cannot write: the folder's custom action as the immediate
# type 51 it is (wixl adds the in-script flag, which would set the property
# too late), and in the UI sequence right after AppSearch (wixl puts it after
# ExecuteAction); the win64 package's action that empties PROGIDVIEWSAPART as
# an immediate type 51 too, right before AppSearch; the older product's
# removal in an upgrade right after InstallInitialize, before anything is
# installed and in the same transaction as the install, so that a failed
# install rolls the removal back (wixl puts it after InstallFinalize, where
# the new product already holds the components of the same GUIDs, so that an
# upgrade into another folder left the old folder's files behind; before
# InstallInitialize the removal would be committed whatever came of the
# install); and the condition of the component that only systems keeping the
# views' ProgIDs apart install (OrvaneHID.wxs.in; in the win64 package only,
# the UPDATE finds nothing in the win32 one).
execute_process(
  COMMAND ${MSIBUILD} ${MSI}
          -q "UPDATE File SET Version = '${VERSION}', Language = '1033' WHERE File = 'OrvaneHID.dll'"
          -q "DELETE FROM MsiFileHash WHERE File_ = 'OrvaneHID.dll'"
          -q "UPDATE CustomAction SET Type = 51 WHERE Action = 'KeepInstallDir'"
          -q "UPDATE InstallUISequence SET Sequence = 51 WHERE Action = 'KeepInstallDir'"
          -q "UPDATE CustomAction SET Type = 51 WHERE Action = 'ClearViewsApart'"
          -q "UPDATE InstallUISequence SET Sequence = 49 WHERE Action = 'ClearViewsApart'"
          -q "UPDATE InstallExecuteSequence SET Sequence = 49 WHERE Action = 'ClearViewsApart'"
          -q "UPDATE InstallExecuteSequence SET Sequence = 1501 WHERE Action = 'RemoveExistingProducts'"
          -q "UPDATE Component SET Condition = 'PROGIDVIEWSAPART' WHERE Component = 'ProgIdView64'"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "msibuild could not finish ${MSI}")
endif()
file(SHA256 ${MSI} hash)
get_filename_component(name ${MSI} NAME)
file(WRITE ${MSI}.sha256 "${hash}  ${name}\n")
