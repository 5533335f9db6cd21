// Reads a board's supply, temperature and address through the .NET binding
// (docs/dotnet.md):
//   mcs -r:Boardlink.dll ReadBoard.cs && mono ReadBoard.exe 127.0.0.1 20001
using System;
using Boardlink;

static class ReadBoard
{
    static int Main(string[] arguments)
    {
        if (arguments.Length != 2)
        {
            Console.Error.WriteLine("usage: ReadBoard.exe HOST PORT");
            return 2;
        }
        try
        {
            using (var board = new Board(arguments[0], ushort.Parse(arguments[1])))
            {
                board.SetSupply(330);  // units of 10 mV: 3.30 V
                Console.WriteLine("VCC {0:F2} V, temperature {1} (raw), board address {2}", board.Vcc(),
                                  board.Temperature(), board.Address);
            }
            return 0;
        }
        catch (BoardException error)
        {
            // "connect to 127.0.0.1:20001: connection refused"; Code is errno here, a WSA code on Windows.
            Console.Error.WriteLine("{0} ({1}, code {2})", error.Message, error.Cause, error.Code);
            return 1;
        }
    }
}
