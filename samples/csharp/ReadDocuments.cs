// A Windows Forms client. Add a COM reference to "Orvane HID interface"
// (Project > Add > COM Reference), or generate the interop assembly with
//   tlbimp OrvaneHID.dll
// Build for x86 with the 32-bit server, for x64 with the 64-bit one.
// The form's message loop (Application.Run) delivers the events; the thread
// must be an STA thread.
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
        };
        reader.ClosedEvent += (int vlngCode) => label.Text = "Reader disconnected (" + vlngCode + ")";

        int result = reader.OpenDevice();
        if (result != 0)
        {
            MessageBox.Show(result == 109 ? "No reader attached." : "Open failed: " + result);
            return;
        }
        reader.DeviceEnabled = true;
        form.FormClosed += (s, e) => reader.CloseDevice();
        Application.Run(form);
    }
}
