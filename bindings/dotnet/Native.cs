// Every function that libboardlink exports, declared as include/boardlink.h
// declares it: cdecl, a bool result of one byte, integers of the header's
// widths, texts as ANSI strings, buffers as arrays the caller sizes. After a
// false result Marshal.GetLastWin32Error() is the cause: errno on Linux and
// macOS, the Windows Sockets code on Windows (see FailureCauses).
//
// "boardlink" is boardlink.dll on Windows; on Linux Mono maps it to
// libboardlink.so.1 through Boardlink.dll.config, so the runtime package
// alone (without the unversioned libboardlink.so of the -dev package) does,
// and LibraryLoader finds it where the dynamic loader does not look.
using System.Runtime.InteropServices;

namespace Boardlink
{
    public static class Native
    {
        public const string Library = "boardlink";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        /// <summary>Loads libboardlink.so.1 from where LibraryLoader looks, when the dynamic loader's
        /// path does not have it. Board calls it; call it before the first function below otherwise
        /// (Mono runs no static constructor before a P/Invoke). Does nothing on Windows.</summary>
        public static void LoadLibrary() => LibraryLoader.Load();

        // Library and links
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int GetAPIRev();

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Connect(ushort linkIndex, [MarshalAs(UnmanagedType.LPStr)] string address, ushort port);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Disconnect(ushort linkIndex);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool boardlink_set_time_limits(ushort linkIndex, uint connectMs, uint replyMs);

        // Raw register access: writeFlag 0 reads into value, otherwise writes it.
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool AccessBoardRegister(ushort linkIndex, ushort writeFlag, ushort bank,
                                                      ushort registerNumber, ref ushort value);

        // Supply and port controls
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool SetPort(ushort linkIndex, byte bank, ushort portValue);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool GetPort(ushort linkIndex, byte bank, out ushort portValue);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool SetPower(ushort linkIndex, byte bank, ushort powerSelection);

        // voltage in units of 10 mV: 330 sets 3.30 V.
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Set_Module_VCC(ushort linkIndex, byte bank, float voltage);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Set_VCC_noise_amplitude(ushort linkIndex, byte bank, ushort amplitude);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Set_VCC_noise_frequency(ushort linkIndex, byte bank, uint frequency);

        // Monitor readings: currents and temperature raw, voltages in volts
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool GetCurrent_sens(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool GetCurrent_sens_VCC1(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool GetCurrent_sens_VCCTX(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool GetCurrent_sens_VCCRX(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Get_VCC(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Get_VCC1(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Get_VCCTX(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Get_VCCRX(ushort linkIndex, byte bank, out double reading);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool Get_temperature(ushort linkIndex, byte bank, out double reading);

        // EEPROM bytes
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool EEPROM_Write(ushort linkIndex, byte bank, ushort eepromAddress, byte dataByte);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool EEPROM_Read(ushort linkIndex, byte bank, ushort eepromAddress, out byte dataByte);

        // I2C transfers on the module's bus: length 0 to 255, no longer than the array.
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool I2C_Write(ushort linkIndex, byte deviceAddress, byte offset, [In] byte[] writeData,
                                            byte length, byte firstPacketFlag, byte lastPacketFlag);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool I2C_Read(ushort linkIndex, byte deviceAddress, byte offset, byte length,
                                           [Out] byte[] readBuffer, byte firstPacketFlag, byte lastPacketFlag);

        // The board's network settings as dotted quads; a reader's buffer holds at least 16 bytes.
        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool ChangeIPConfiguration(ushort linkIndex, [MarshalAs(UnmanagedType.LPStr)] string addressText);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool SetEthIPMask(ushort linkIndex, [MarshalAs(UnmanagedType.LPStr)] string addressText);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool SetEthIPGateway(ushort linkIndex, [MarshalAs(UnmanagedType.LPStr)] string addressText);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool readIPConfiguration(ushort linkIndex, [Out] byte[] addressBuffer);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool readIPMask(ushort linkIndex, [Out] byte[] addressBuffer);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool readGateway(ushort linkIndex, [Out] byte[] addressBuffer);
    }
}
