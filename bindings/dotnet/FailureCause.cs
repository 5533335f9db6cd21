// The cause of a failed call, from the code it left: errno on Linux and
// macOS, a Windows Sockets code on Windows (10061 where Linux gives 111 for
// a refused connection). The table itself is generated into FailureCauses.cs.
using System;
using System.Collections.Generic;

namespace Boardlink
{
    public sealed class FailureCause
    {
        public Cause Cause { get; }
        public string PosixName { get; }
        public int PosixCode { get; }
        public string WindowsName { get; }
        public int WindowsCode { get; }  // -1: not known to the build
        public string Words { get; }

        internal FailureCause(Cause cause, string posixName, int posixCode, string windowsName, int windowsCode,
                              string words)
        {
            Cause = cause;
            PosixName = posixName;
            PosixCode = posixCode;
            WindowsName = windowsName;
            WindowsCode = windowsCode;
            Words = words;
        }
    }

    public static partial class FailureCauses
    {
        public static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;

        /// <summary>Every row: each cause's names, both platforms' codes and its words.</summary>
        public static IReadOnlyList<FailureCause> All => Table;

        /// <summary>The row for a code left by the library on this platform, or null.</summary>
        public static FailureCause Find(int code)
        {
            foreach (FailureCause row in Table)
                if ((OnWindows ? row.WindowsCode : row.PosixCode) == code) return row;
            return null;
        }

        /// <summary>This platform's code of a cause: what GetLastWin32Error() gives for it here.</summary>
        public static int CodeOf(Cause cause)
        {
            foreach (FailureCause row in Table)
                if (row.Cause == cause) return OnWindows ? row.WindowsCode : row.PosixCode;
            throw new ArgumentException("no code for " + cause, nameof(cause));
        }

        /// <summary>The library's words for a code, as boardctl and the trace say them.</summary>
        public static string Describe(int code)
        {
            if (code == 0) return "failed without a cause";
            FailureCause row = Find(code);
            if (row != null) return row.Words;
            return (OnWindows ? "Windows Sockets error " : "system error ") + code;
        }
    }
}
