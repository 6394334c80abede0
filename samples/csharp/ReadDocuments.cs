// A Windows Forms client. Add a COM reference to "Orvane HID interface"
// (Project > Add > COM Reference), or generate the interop assembly with
//   tlbimp OrvaneHID.dll
// Build for x86 with the 32-bit server, for x64 with the 64-bit one.
// The form's message loop (Application.Run) delivers the events; the thread
// must be an STA thread, and it is the only one that uses the reader object.
using System;
using System.Windows.Forms;

static class ReadDocuments
{
    [STAThread]
    static void Main()
    {
        var form = new Form { Text = "OrvaneHID", Width = 480, Height = 160 };
        var label = new Label { Dock = DockStyle.Fill, Text = "Scan a document..." };
        form.Controls.Add(label);

        var reader = new OrvaneHID.clsLKM260();
        reader.DataEvent += (string vstrData) =>
        {
            label.Text = vstrData;
            reader.LastReadSuccess(true);  // green light, one beep
            // AutoDisable disables the reader after this handler has returned,
            // so it is enabled again from the message loop, once that is done
            // (DeviceEnabled = true here would be refused with 106, then undone).
            form.BeginInvoke(new Action(() =>
            {
                if (reader.State == 0) reader.DeviceEnabled = true;
            }));
        };
        reader.ClosedEvent += (int vlngCode) => label.Text = "Reader disconnected (" + vlngCode + ")";

        int result = reader.OpenDevice();
        if (result != 0)
        {
            MessageBox.Show(result == 109 ? "No reader attached." : "Open failed: " + result);
            return;
        }
        try
        {
            // One document at a time: disabled after each, enabled again above.
            reader.AutoDisable = true;
            reader.DeviceEnabled = true;
            Application.Run(form);
        }
        finally
        {
            // Always closed, also when the form fails: an open reader object
            // stays alive, polled, and keeps the reader until CloseDevice.
            reader.CloseDevice();
        }
    }
}
