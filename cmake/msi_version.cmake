# orvane_msi_version(VAR VERSION): the MSI's ProductVersion of a release.
# Windows Installer compares only the first three fields (at most
# 255.255.65535), and our releases differ in the fourth: it is folded into the
# third as patch*1000+tweak, which keeps the order of versions. A version that
# does not fit stops the configure. The DLL's file version keeps all four.
function(orvane_msi_version var version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.([0-9]+))?$" match "${version}")
  set(tweak 0)
  if(CMAKE_MATCH_5)
    set(tweak ${CMAKE_MATCH_5})
  endif()
  if(match)
    math(EXPR build "${CMAKE_MATCH_3} * 1000 + ${tweak}")
  endif()
  if(NOT match OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR tweak GREATER 999
     OR build GREATER 65535)
    message(FATAL_ERROR "version ${version} does not fit the MSI's ProductVersion "
                        "major.minor.(patch*1000+tweak): major and minor up to 255, tweak up to "
                        "999, patch*1000+tweak up to 65535")
  endif()
  math(EXPR major "${CMAKE_MATCH_1}")
  math(EXPR minor "${CMAKE_MATCH_2}")
  set(${var} ${major}.${minor}.${build} PARENT_SCOPE)
endfunction()
