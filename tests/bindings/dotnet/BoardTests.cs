// The .NET binding under Mono against boardsim: every export declared and
// bound, a board read and written through the wrapper, and failures as
// exceptions with this platform's code and the library's words.
//
// usage: mono BoardTests.exe HEADER HOST PORT SILENT_PORT CLOSED_PORT MODULE_PORT DOCUMENTS
// (SILENT_PORT: a board that never answers; CLOSED_PORT: nothing listens;
// MODULE_PORT: a board with a module, whose documents go to the files
// DOCUMENTS.identification and DOCUMENTS.both for the caller to parse).
// Prints each failed check and exits 1 if any failed.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using Boardlink;

static class BoardTests
{
    static int failures;

    static void Expect(bool condition, string what)
    {
        if (condition) return;
        ++failures;
        Console.Error.WriteLine("FAILED: " + what);
    }

    static void Equal<T>(T expected, T actual, string what) =>
        Expect(EqualityComparer<T>.Default.Equals(expected, actual), what + ": expected " + expected + ", got " + actual);

    static BoardException Throws(Action action, string what)
    {
        try
        {
            action();
        }
        catch (BoardException error)
        {
            return error;
        }
        catch (Exception other)
        {
            Expect(false, what + ": threw " + other.GetType().Name + ": " + other.Message);
            return null;
        }
        Expect(false, what + ": did not throw");
        return null;
    }

    static void ExpectCause(BoardException error, Cause cause, string message, string what)
    {
        if (error == null) return;
        Equal(cause, error.Cause, what + ": cause");
        Equal(FailureCauses.CodeOf(cause), error.Code, what + ": code");
        Equal(message, error.Message, what + ": message");
    }

    // Each function of the header, declared once, and each bound to the loaded library.
    static void Declarations(string header, Type declarations, string api)
    {
        var exported = Regex.Matches(System.IO.File.ReadAllText(header), api + @"\s+\w+\s+\*?(\w+)\(")
                           .Cast<Match>().Select(m => m.Groups[1].Value).OrderBy(n => n, StringComparer.Ordinal);
        var methods = declarations.GetMethods(BindingFlags.Public | BindingFlags.Static)
                          .Where(m => m.GetCustomAttribute<DllImportAttribute>() != null).ToList();
        Equal(string.Join(" ", exported), string.Join(" ", methods.Select(m => m.Name).OrderBy(n => n, StringComparer.Ordinal)),
              "declared functions");
        foreach (MethodInfo method in methods)
        {
            try
            {
                Marshal.Prelink(method);
            }
            catch (Exception error)
            {
                Expect(false, method.Name + " does not bind: " + error.Message);
            }
        }
    }

    // The module's documents through the wrapper, and a board that never answers as an exception.
    static void ModuleDocuments(string host, ushort modulePort, ushort silentPort, string documents)
    {
        using (var board = new Board(host, modulePort))
        {
            System.IO.File.WriteAllText(documents + ".identification", board.ModuleDocument(false));
            System.IO.File.WriteAllText(documents + ".both", board.ModuleDocument(true));
        }
        using (var silent = new Board(host, silentPort, replyMs: 300))
            ExpectCause(Throws(() => silent.ModuleDocument(true), "a module read on a silent board"), Cause.TimedOut,
                        "read the module on " + silent + ": timed out", "a module read that times out");
    }

    // The generated table: every cause with both platforms' codes, from errno and mingw-w64's headers.
    static void CauseTable()
    {
        Expect(FailureCauses.All.Count > 0, "the table has rows");
        foreach (FailureCause row in FailureCauses.All)
            Expect(row.PosixCode > 0 && row.WindowsCode > 0 && row.Words.Length > 0, row.PosixName + " has codes and words");
        var refused = FailureCauses.All.Single(row => row.Cause == Cause.ConnectionRefused);
        Equal("ECONNREFUSED 111 WSAECONNREFUSED 10061 connection refused",
              string.Join(" ", refused.PosixName, refused.PosixCode, refused.WindowsName, refused.WindowsCode, refused.Words),
              "the refused connection's row");
        Equal("system error 9999", FailureCauses.Describe(9999), "a code the table does not name");
        Equal("failed without a cause", FailureCauses.Describe(0), "no code");
    }

    static void ReadsAndWrites(string host, ushort port)
    {
        using (var board = new Board(host, port))
        {
            board.SetSupply(330);
            Expect(Math.Abs(board.Vcc() - 3.30) < 0.05, "VCC after SetSupply(330) is 3.30 V, got " + board.Vcc());
            board.WriteRegister(53, 345);
            Equal((ushort)345, board.ReadRegister(53), "register 53 read back");
            Expect(Math.Abs(board.Vcc() - 3.45) < 0.05, "VCC after register 53 = 345 is 3.45 V");
            foreach (double reading in new[] { board.Vcc1(), board.VccTx(), board.VccRx(), board.Current(),
                                               board.CurrentVcc1(), board.CurrentVccTx(), board.CurrentVccRx(),
                                               board.Temperature() })
                Expect(reading >= 0 && !double.IsNaN(reading), "a monitor reads a number, got " + reading);
            board.WritePortRegister(0x0102);
            Equal((ushort)0x0102, board.ReadPortRegister(), "port register read back");
            board.WriteEeprom(17, 0xA5);
            Equal((byte)0xA5, board.ReadEeprom(17), "EEPROM byte 17 read back");
            board.I2CWrite(0xA2, 0x80, new byte[] { 1, 2, 3, 250 });
            Equal("1 2 3 250", string.Join(" ", board.I2CRead(0xA2, 0x80, 4)), "I2C bytes read back");
            board.Gateway = "10.214.3.1";
            Equal("10.214.3.1", board.Gateway, "gateway read back");
            Expect(Regex.IsMatch(board.Address, @"^\d+\.\d+\.\d+\.\d+$"), "address is a dotted quad: " + board.Address);
            Expect(Regex.IsMatch(board.Mask, @"^\d+\.\d+\.\d+\.\d+$"), "mask is a dotted quad: " + board.Mask);

            ExpectCause(Throws(() => board.Mask = "255.255.0", "a mask that is not a dotted quad"),
                        Cause.InvalidArgument, "set the board's network mask to 255.255.0 on " + board + ": argument refused",
                        "a refused mask");
            Equal((ushort)345, board.ReadRegister(53), "the link works after a refused argument");
        }
    }

    static void Failures(string host, ushort port, ushort silentPort, ushort closedPort)
    {
        ExpectCause(Throws(() => new Board(host, closedPort), "connect where nothing listens"), Cause.ConnectionRefused,
                    "connect to " + host + ":" + closedPort + ": connection refused", "a refused connect");
        if (!FailureCauses.OnWindows) Equal(111, FailureCauses.CodeOf(Cause.ConnectionRefused), "Linux's errno");

        using (var silent = new Board(host, silentPort, replyMs: 300))
            ExpectCause(Throws(() => silent.ReadRegister(39), "a board that does not answer"), Cause.TimedOut,
                        "read register 39 on " + silent + ": timed out", "a silent board");

        // Links: the lowest free one, a failed connect's given back, a closed board's refused.
        Board first = new Board(host, port), second = new Board(host, port);
        Expect(first.Link != second.Link, "two boards have two links");
        ushort secondLink = second.Link;
        second.Dispose();
        second.Dispose();
        Throws(() => new Board(host, closedPort), "a second refused connect");
        using (var third = new Board(host, port))
            Equal(secondLink, third.Link, "a closed board's link, free again, and a failed connect's");
        try
        {
            second.ReadRegister(39);
            Expect(false, "a closed board refuses calls");
        }
        catch (ObjectDisposedException)
        {
        }
        try
        {
            new Board(host, port, link: first.Link).Dispose();
            Expect(false, "a link in use is refused");
        }
        catch (InvalidOperationException)
        {
        }
        first.Dispose();
    }

    static int Main(string[] arguments)
    {
        string host = arguments[1];
        ushort port = ushort.Parse(arguments[2]), silentPort = ushort.Parse(arguments[3]),
               closedPort = ushort.Parse(arguments[4]);
        Declarations(arguments[0], typeof(Native), "BOARDLINK_API");
        Equal(4096, Board.ApiRevision, "GetAPIRev");
        string moduleHeader = System.IO.Path.Combine(System.IO.Path.GetDirectoryName(arguments[0]), "boardlink_module.h");
        Declarations(moduleHeader, typeof(ModuleNative), "BOARDLINK_MODULE_API");
        Equal(1, ModuleNative.boardlink_module_schema_version(), "the module documents' schema version");
        CauseTable();
        ReadsAndWrites(host, port);
        Failures(host, port, silentPort, closedPort);
        ModuleDocuments(host, ushort.Parse(arguments[5]), silentPort, arguments[6]);
        Console.WriteLine(failures == 0 ? "all checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
