' Creates a reader object, tries to open the reader and reports what it
' finds. Runs with or without a reader attached:
'   cscript //nologo status.vbs
' With the 32-bit DLL on 64-bit Windows, run the 32-bit script host:
'   %SystemRoot%\SysWOW64\cscript.exe //nologo status.vbs
Option Explicit

Dim reader, result
Set reader = CreateObject("OrvaneHID.clsLKM260")

result = reader.OpenDevice()
Select Case result
  Case 0
    WScript.Echo "Reader found and opened."
    reader.DeviceEnabled = True
    If reader.ResultCode = 0 Then
      WScript.Echo "Reader enabled: its red light is off."
    Else
      WScript.Echo "The reader did not report ready (result " & reader.ResultCode & ")."
    End If
    reader.CloseDevice
  Case 109
    WScript.Echo "No reader attached (109)."
  Case Else
    WScript.Echo "The reader was found but could not be opened (" & result & ")."
End Select
