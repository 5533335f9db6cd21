// Finds libboardlink.so.1 and libboardlink_module.so.1 before the first call, where Mono's own lookup
// (Boardlink.dll.config's dllmap, then the dynamic loader's path) does not:
// the file that BOARDLINK_LIBRARY names, as for the Python package, then the
// library beside Boardlink.dll, then the build tree's that built it. A
// library loaded here by its path is the one that Mono's later
// dlopen("libboardlink.so.1") gets, as the loader matches it by its SONAME.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Boardlink
{
    static class LibraryLoader
    {
        const string Soname = "libboardlink.so.1";
        const int RTLD_NOW = 2, RTLD_GLOBAL = 0x100;

        [DllImport("libdl.so.2")]
        static extern IntPtr dlopen(string file, int mode);

        static readonly object once = new object();
        static bool loaded;

        internal static void Load()
        {
            lock (once)
            {
                if (loaded || FailureCauses.OnWindows) return;
                loaded = true;
                LoadFirstFound();
                // The module decoder needs libboardlink, loaded above, and is looked for the same way.
                LoadFrom(ModuleSoname, BuildTree.ModuleLibraryFolder);
            }
        }

        const string ModuleSoname = "libboardlink_module.so.1";

        static void LoadFrom(string soname, string buildFolder)
        {
            if (dlopen(soname, RTLD_NOW | RTLD_GLOBAL) != IntPtr.Zero) return;
            string beside = Path.GetDirectoryName(typeof(LibraryLoader).Assembly.Location) ?? "";
            foreach (string folder in new[] { beside, buildFolder })
                if (folder.Length > 0 && File.Exists(Path.Combine(folder, soname)) &&
                    dlopen(Path.Combine(folder, soname), RTLD_NOW | RTLD_GLOBAL) != IntPtr.Zero)
                    return;
            // Left to Mono, whose DllNotFoundException then names the library.
        }

        static void LoadFirstFound()
        {
            string named = Environment.GetEnvironmentVariable("BOARDLINK_LIBRARY");
            if (!string.IsNullOrEmpty(named))
            {
                if (dlopen(named, RTLD_NOW | RTLD_GLOBAL) == IntPtr.Zero)
                    throw new DllNotFoundException("BOARDLINK_LIBRARY names " + named + ", which does not load");
                return;
            }
            LoadFrom(Soname, BuildTree.LibraryFolder);
        }
    }
}
