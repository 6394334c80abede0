' Reads documents for a minute and answers each one with a good read.
'   cscript //nologo read_documents.vbs
' With the 32-bit DLL on 64-bit Windows, run the 32-bit script host:
'   %SystemRoot%\SysWOW64\cscript.exe //nologo read_documents.vbs
'
' Events need a host that dispatches window messages while the script waits:
' the reader object polls the reader from a thread timer of the script's
' thread. WScript.CreateObject with a prefix connects the Reader_ subs below.
Option Explicit

Dim reader, done
done = False
Set reader = WScript.CreateObject("OrvaneHID.clsLKM260", "Reader_")

If reader.OpenDevice() <> 0 Then
  WScript.Echo "No reader (result " & reader.ResultCode & ")."
  WScript.Quit 1
End If
reader.DeviceEnabled = True
WScript.Echo "Scan a document..."

Dim waited
waited = 0
Do While Not done And waited < 60000
  WScript.Sleep 100
  waited = waited + 100
Loop
reader.CloseDevice

Sub Reader_DataEvent(vstrData)
  WScript.Echo "Read: " & vstrData
  reader.LastReadSuccess True   ' green light, one beep
End Sub

Sub Reader_ClosedEvent(vlngCode)
  WScript.Echo "The reader was unplugged (" & vlngCode & ")."
  done = True
End Sub
