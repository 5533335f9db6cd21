// The four functions that libboardlink_module exports, declared as
// include/boardlink_module.h declares them. After a false result
// Marshal.GetLastWin32Error() is errno: ERANGE when the buffer is too small
// (needed then holds the size that fits), as for libboardlink.
using System;
using System.Runtime.InteropServices;

namespace Boardlink
{
    public static class ModuleNative
    {
        public const string Library = "boardlink_module";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        /// <summary>The kinds of document, as enum boardlink_module_document numbers them.</summary>
        public const int Identification = 0, Diagnostics = 1, Both = 2;

        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int boardlink_module_schema_version();

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool boardlink_module_read_image(ushort link, byte[] image, UIntPtr capacity,
                                                              out UIntPtr length);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool boardlink_module_decode(byte[] image, UIntPtr length, int document, byte[] buffer,
                                                          UIntPtr capacity, out UIntPtr needed);

        [DllImport(Library, CallingConvention = Cdecl, SetLastError = true)]
        [return: MarshalAs(UnmanagedType.I1)]
        public static extern bool boardlink_module_read(ushort link, int document, byte[] buffer, UIntPtr capacity,
                                                        out UIntPtr needed);
    }
}
