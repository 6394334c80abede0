' A late-bound script client of the registered server, with no reader
' attached: every answer the object gives, by name.
Option Explicit

Dim failures
failures = 0

Sub Check(what, actual, expected)
  If actual <> expected Then
    WScript.Echo "FAIL: " & what & ": got " & actual & ", expected " & expected
    failures = failures + 1
  End If
End Sub

Dim reader
Set reader = CreateObject("OrvaneHID.clsLKM260")

Check "State of a new object", reader.State, 1
Check "ResultCode of a new object", reader.ResultCode, 0
Check "DeviceEnabled of a new object", reader.DeviceEnabled, False
Check "AutoDisable of a new object", reader.AutoDisable, False
Check "VisibleLightMode of a new object", reader.VisibleLightMode, False
Check "LastRead of a new object", reader.LastRead, ""

Check "OpenDevice without a reader", reader.OpenDevice(), 109
Check "ResultCode after OpenDevice", reader.ResultCode, 109
Check "State after OpenDevice", reader.State, 1

reader.DeviceEnabled = True
Check "DeviceEnabled = True on a closed object", reader.ResultCode, 106
Check "DeviceEnabled after the refusal", reader.DeviceEnabled, False
reader.AutoDisable = True
Check "AutoDisable = True on a closed object", reader.ResultCode, 106
Check "AutoDisable after the refusal", reader.AutoDisable, False
reader.VisibleLightMode = True
Check "VisibleLightMode = True on a closed object", reader.ResultCode, 106
Check "VisibleLightMode after the refusal", reader.VisibleLightMode, False
Check "ClearInput on a closed object", reader.ClearInput(), 106
Check "LastReadSuccess(True) on a closed object", reader.LastReadSuccess(True), 106
Check "LastReadSuccess(False) on a closed object", reader.LastReadSuccess(False), 106
Check "CloseDevice on a closed object", reader.CloseDevice(), 0
Check "ResultCode after CloseDevice", reader.ResultCode, 0

' Read-only properties and unknown names raise script errors.
Dim number
On Error Resume Next
reader.State = 0
number = Err.Number
Err.Clear
On Error GoTo 0
Check "assigning State raises an error", number <> 0, True

On Error Resume Next
reader.ResultCode = 5
number = Err.Number
Err.Clear
On Error GoTo 0
Check "assigning ResultCode raises an error", number <> 0, True

On Error Resume Next
reader.LastRead = "x"
number = Err.Number
Err.Clear
On Error GoTo 0
Check "assigning LastRead raises an error", number <> 0, True

On Error Resume Next
reader.NoSuchMember
number = Err.Number
Err.Clear
On Error GoTo 0
Check "an unknown name raises error 438", number, 438

Check "State after the refused assignments", reader.State, 1
Set reader = Nothing

If failures = 0 Then
  WScript.Echo "VBSCRIPT CLIENT PASSED"
Else
  WScript.Echo failures & " check(s) failed"
End If
