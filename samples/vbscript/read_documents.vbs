' Reads documents for a minute, one at a time, and answers each one with a
' good read.
'   cscript //nologo read_documents.vbs
' With the 32-bit DLL on 64-bit Windows, run the 32-bit script host:
'   %SystemRoot%\SysWOW64\cscript.exe //nologo read_documents.vbs
'
' Events need a host that dispatches window messages while the script waits:
' the reader object polls the reader from a thread timer of the script's
' thread. WScript.CreateObject with a prefix connects the Reader_ subs below.
Option Explicit

Dim reader, done, handled
done = False
handled = False
Set reader = WScript.CreateObject("OrvaneHID.clsLKM260", "Reader_")

If reader.OpenDevice() <> 0 Then
  WScript.Echo "No reader (result " & reader.ResultCode & ")."
  WScript.Quit 1
End If
' The reader is disabled after each document, until it is enabled again.
reader.AutoDisable = True
reader.DeviceEnabled = True
WScript.Echo "Scan a document..."

Dim waited
waited = 0
Do While Not done And waited < 60000
  WScript.Sleep 100
  waited = waited + 100
  ' The disable comes after Reader_DataEvent has returned, so the reader is
  ' enabled again here, outside the handler.
  If handled Then
    handled = False
    reader.DeviceEnabled = True
  End If
Loop
' Always closed before the script ends: an open reader object stays alive,
' and keeps the reader, until CloseDevice.
reader.CloseDevice

Sub Reader_DataEvent(vstrData)
  WScript.Echo "Read: " & vstrData
  reader.LastReadSuccess True   ' green light, one beep
  handled = True
End Sub

Sub Reader_ClosedEvent(vlngCode)
  WScript.Echo "The reader was unplugged (" & vlngCode & ")."
  done = True
End Sub
