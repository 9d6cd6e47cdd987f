// Pelquor for C# hosts: the 13 functions of PELQUOR.dll, declared as the
// library defines them. Add this file to the host's project and put
// PELQUOR.dll beside the program; the host must run as a 32-bit process
// (x86), since the DLL is 32-bit.
//
// Every function is __stdcall, takes and returns doubles and takes 8-bit
// strings (the system's ANSI code page on Windows). A character the code
// page lacks is refused (ArgumentException), never replaced by a look-alike
// that would name another file. The three functions that return text
// return it from one buffer that the library owns and overwrites at the
// next _name, _fetch or _remove: they are declared here as pointers and
// copied at once into a .NET string; the host never frees them.
//
// Results: -3 for a failed call; from Count -2 when the archive cannot be
// opened and -1 when its count cannot be read; from Add and Insert -1 when
// the file does not exist, from Numb when no entry has the name; "" from a
// text function that failed. Calls from several threads run one after
// another, and every thread shares the one archive that Set selected.
//
// On Linux under Mono the library is libpelquor.so.1: map it with
// <dllmap dll="PELQUOR" target="libpelquor.so.1"/> in the program's .config.
using System;
using System.Runtime.InteropServices;

namespace Pelquor
{
    public static class Exports
    {
        public const string Dll = "PELQUOR";

        const CallingConvention Call = CallingConvention.StdCall;

        [DllImport(Dll, EntryPoint = "_add", CallingConvention = Call, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern double Add(string file);

        [DllImport(Dll, EntryPoint = "_compact", CallingConvention = Call, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern double Compact(string directory);

        [DllImport(Dll, EntryPoint = "_count", CallingConvention = Call, ExactSpelling = true)]
        public static extern double Count();

        [DllImport(Dll, EntryPoint = "_decrypt", CallingConvention = Call, ExactSpelling = true)]
        public static extern double Decrypt(double key);

        [DllImport(Dll, EntryPoint = "_encrypt", CallingConvention = Call, ExactSpelling = true)]
        public static extern double Encrypt(double key);

        [DllImport(Dll, EntryPoint = "_extract", CallingConvention = Call, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern double Extract(string directory);

        [DllImport(Dll, EntryPoint = "_fetch", CallingConvention = Call, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        static extern IntPtr fetch(string target, double index);

        [DllImport(Dll, EntryPoint = "_insert", CallingConvention = Call, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern double Insert(string file, double index);

        [DllImport(Dll, EntryPoint = "_name", CallingConvention = Call, ExactSpelling = true)]
        static extern IntPtr name(double index);

        [DllImport(Dll, EntryPoint = "_numb", CallingConvention = Call, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern double Numb(string name);

        [DllImport(Dll, EntryPoint = "_remove", CallingConvention = Call, ExactSpelling = true)]
        static extern IntPtr remove(double index);

        [DllImport(Dll, EntryPoint = "_set", CallingConvention = Call, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern double Set(string archive);

        [DllImport(Dll, EntryPoint = "_size", CallingConvention = Call, ExactSpelling = true)]
        public static extern double Size(double index);

        // Writes entry index to target (or to target + its name when target
        // ends with '\' or '/'); returns the entry's name, "" on failure.
        public static string Fetch(string target, double index) { return Text(fetch(target, index)); }

        // The name of entry index, "" on failure.
        public static string Name(double index) { return Text(name(index)); }

        // Removes entry index; returns its name, "" on failure.
        public static string Remove(double index) { return Text(remove(index)); }

        // The library's buffer, copied before the next call can overwrite it.
        static string Text(IntPtr text) { return Marshal.PtrToStringAnsi(text) ?? ""; }
    }
}
