// A C# host of bindings/csharp/Pelquor.cs: every export once on a real
// archive in the folder given as its argument, the bytes checked, and the
// failures a host meets. Prints each failed check; exits 1 after one.
using System;
using System.IO;
using System.Linq;
using Pelquor;

static class Host
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        Console.Error.WriteLine("failed: " + what);
        ++failures;
    }

    static int Main(string[] args)
    {
        string dir = args[0];
        string input = Path.Combine(dir, "in"), all = Path.Combine(dir, "all"), one = Path.Combine(dir, "one");
        Directory.CreateDirectory(input);
        Directory.CreateDirectory(all);
        Directory.CreateDirectory(one);
        byte[] text = { (byte)'a', (byte)'b', (byte)'c', 13, 10 };
        byte[] binary = Enumerable.Range(0, 300).Select(i => (byte)i).ToArray();
        File.WriteAllBytes(Path.Combine(input, "a.txt"), text);
        File.WriteAllBytes(Path.Combine(input, "b.bin"), binary);
        string archive = Path.Combine(dir, "cs.pq");

        Check(Exports.Set(archive) == 1, "Set");
        Check(Exports.Count() == -2, "Count of a missing archive");
        Check(Exports.Add(Path.Combine(input, "a.txt")) == 5, "Add returns the size");
        Check(Exports.Add(Path.Combine(input, "none.txt")) == -1, "Add of a missing file");
        Check(Exports.Insert(Path.Combine(input, "b.bin"), 0) == 300, "Insert");
        Check(Exports.Count() == 2, "Count");
        Check(Exports.Name(0) == "b.bin" && Exports.Name(1) == "a.txt", "Name");
        Check(Exports.Name(2) == "", "Name past the end");
        Check(Exports.Size(0) == 300, "Size");
        Check(Exports.Numb("a.txt") == 1 && Exports.Numb("c.txt") == -1, "Numb");
        Check(Exports.Fetch(one + "/", 0) == "b.bin", "Fetch");
        Check(File.ReadAllBytes(Path.Combine(one, "b.bin")).SequenceEqual(binary), "fetched bytes");

        byte[] plain = File.ReadAllBytes(archive);
        Check(Exports.Encrypt(4242) == 1, "Encrypt");
        Check(!File.ReadAllBytes(archive).SequenceEqual(plain), "scrambled");
        Check(Exports.Decrypt(4242) == 1, "Decrypt");
        Check(File.ReadAllBytes(archive).SequenceEqual(plain), "restored");

        // The archive itself is refused as an entry of its own; nothing changes.
        Check(Exports.Add(archive) == -3, "Add of the archive itself");
        Check(File.ReadAllBytes(archive).SequenceEqual(plain), "unchanged after a refusal");

        Check(Exports.Extract(all + "/") == 2, "Extract");
        Check(File.ReadAllBytes(Path.Combine(all, "a.txt")).SequenceEqual(text), "extracted a.txt");
        Check(File.ReadAllBytes(Path.Combine(all, "b.bin")).SequenceEqual(binary), "extracted b.bin");
        Check(Exports.Remove(0) == "b.bin" && Exports.Count() == 1, "Remove");
        Check(Exports.Compact(input + "/") == 2 && Exports.Count() == 3, "Compact");
        Check(Exports.Remove(7) == "" && Exports.Count() == 3, "Remove past the end");
        Check(Exports.Set(Path.Combine(dir, "none", "x.pq")) == 1 && Exports.Count() == -2, "another missing archive");
        if (failures > 0) return 1;
        Console.WriteLine("C# host: every export and its failures passed");
        return 0;
    }
}
