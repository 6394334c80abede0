' A client of the installed component, run by the package stage under each
' bitness's cscript: creates the object by its ProgID and calls members. The
' last line tells the stage it got through (a script error ends a script
' under Wine's cscript silently, with status 0). No reader is attached, so
' OpenDevice answers 109.
Option Explicit
Dim reader, opened
Set reader = CreateObject("OrvaneHID.clsLKM260")
opened = reader.OpenDevice()
WScript.Echo "TypeName " & TypeName(reader) & ", State " & reader.State & ", OpenDevice " & _
  opened & ", ResultCode " & reader.ResultCode
WScript.Echo "msi client: done"
