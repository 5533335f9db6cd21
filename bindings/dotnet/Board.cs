// A board reached over its own link: each call throws BoardException when
// the library's call returns false, with the cause the library left.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Boardlink
{
    /// <summary>A call on a board failed. Code is the platform's (errno, or the
    /// Windows Sockets code on Windows); Cause and Message are the same everywhere.</summary>
    public class BoardException : Exception
    {
        public int Code { get; }
        public Cause Cause { get; }
        public string Operation { get; }
        public string Words { get; }

        public BoardException(string operation, int code)
            : base(operation + ": " + FailureCauses.Describe(code))
        {
            Operation = operation;
            Code = code;
            FailureCause row = FailureCauses.Find(code);
            Cause = row != null ? row.Cause : Cause.Unknown;
            Words = FailureCauses.Describe(code);
        }
    }

    public sealed class Board : IDisposable
    {
        public const int Links = 1024;
        const int AddressBufferSize = 16;
        static readonly bool[] taken = new bool[Links];

        public ushort Link { get; }
        public string Host { get; }
        public ushort Port { get; }
        bool closed;

        /// <summary>Connects to the board at a dotted quad and port on the lowest free link,
        /// or on the link given (which must be free in this process).</summary>
        public Board(string host, ushort port, int link = -1, uint connectMs = 0, uint replyMs = 0)
        {
            Link = TakeLink(link);
            Host = host;
            Port = port;
            try
            {
                if (connectMs != 0 || replyMs != 0) SetTimeLimits(connectMs, replyMs);
                if (!Native.Connect(Link, host, port))
                    throw new BoardException("connect to " + this, Marshal.GetLastWin32Error());
            }
            catch
            {
                // The finalizer still runs for a constructor that threw: it must not free the link again.
                closed = true;
                ReleaseLink(Link);
                GC.SuppressFinalize(this);
                throw;
            }
        }

        static Board() => Native.LoadLibrary();

        public static int ApiRevision => Native.GetAPIRev();

        static ushort TakeLink(int wanted)
        {
            lock (taken)
            {
                if (wanted >= Links) throw new ArgumentOutOfRangeException(nameof(wanted), "links are 0 to 1023");
                for (int link = wanted < 0 ? 0 : wanted; link < (wanted < 0 ? Links : wanted + 1); ++link)
                    if (!taken[link])
                    {
                        taken[link] = true;
                        return (ushort)link;
                    }
            }
            throw new InvalidOperationException(wanted < 0 ? "all 1024 links are in use" : "link " + wanted + " is in use");
        }

        static void ReleaseLink(ushort link)
        {
            lock (taken) taken[link] = false;
        }

        public override string ToString() => Host + ":" + Port;

        // The cause is read right after the call, before anything else can change it.
        void Check(bool succeeded, string operation)
        {
            if (!succeeded) throw new BoardException(operation + " on " + this, Marshal.GetLastWin32Error());
        }

        void Open()
        {
            if (closed) throw new ObjectDisposedException(ToString(), "the board's link is closed");
        }

        // Every call but Connect: refused on a closed board, and thrown for when it fails.
        void Call(Func<bool> call, string operation)
        {
            Open();
            Check(call(), operation);
        }

        /// <summary>Sets this link's connect and send/reply bounds in ms (0: the process's).</summary>
        public void SetTimeLimits(uint connectMs, uint replyMs) =>
            Check(Native.boardlink_set_time_limits(Link, connectMs, replyMs), "set time limits");

        public ushort ReadRegister(ushort register, ushort bank = 0)
        {
            ushort value = 0;
            Call(() => Native.AccessBoardRegister(Link, 0, bank, register, ref value), "read register " + register);
            return value;
        }

        public void WriteRegister(ushort register, ushort value, ushort bank = 0) =>
            Call(() => Native.AccessBoardRegister(Link, 1, bank, register, ref value), "write register " + register);

        public ushort ReadPortRegister(byte bank = 0)
        {
            ushort value = 0;
            Call(() => Native.GetPort(Link, bank, out value), "read the port register");
            return value;
        }

        public void WritePortRegister(ushort value, byte bank = 0) =>
            Call(() => Native.SetPort(Link, bank, value), "write the port register");

        /// <summary>The module's supply in units of 10 mV: 330 is 3.30 V.</summary>
        public void SetSupply(ushort tensOfMillivolts, byte bank = 0) =>
            Call(() => Native.Set_Module_VCC(Link, bank, tensOfMillivolts), "set the supply");

        /// <summary>Supply selection 0, 1 or 2: 3.15, 3.30 or 3.45 V.</summary>
        public void SelectSupply(ushort selection, byte bank = 0) =>
            Call(() => Native.SetPower(Link, bank, selection), "select the supply");

        public void SetNoiseAmplitude(ushort amplitude, byte bank = 0) =>
            Call(() => Native.Set_VCC_noise_amplitude(Link, bank, amplitude), "set the noise amplitude");

        public void SetNoiseFrequency(uint frequency, byte bank = 0) =>
            Call(() => Native.Set_VCC_noise_frequency(Link, bank, frequency), "set the noise frequency");

        delegate bool Reader(ushort link, byte bank, out double reading);

        double Read(Reader reader, string what, byte bank)
        {
            double reading = 0;
            Call(() => reader(Link, bank, out reading), "read " + what);
            return reading;
        }

        public double Vcc(byte bank = 0) => Read(Native.Get_VCC, "VCC", bank);
        public double Vcc1(byte bank = 0) => Read(Native.Get_VCC1, "VCC1", bank);
        public double VccTx(byte bank = 0) => Read(Native.Get_VCCTX, "VCCTX", bank);
        public double VccRx(byte bank = 0) => Read(Native.Get_VCCRX, "VCCRX", bank);
        public double Current(byte bank = 0) => Read(Native.GetCurrent_sens, "the supply current", bank);
        public double CurrentVcc1(byte bank = 0) => Read(Native.GetCurrent_sens_VCC1, "the VCC1 current", bank);
        public double CurrentVccTx(byte bank = 0) => Read(Native.GetCurrent_sens_VCCTX, "the VCCTX current", bank);
        public double CurrentVccRx(byte bank = 0) => Read(Native.GetCurrent_sens_VCCRX, "the VCCRX current", bank);
        public double Temperature(byte bank = 0) => Read(Native.Get_temperature, "the temperature", bank);

        public byte ReadEeprom(ushort address, byte bank = 0)
        {
            byte value = 0;
            Call(() => Native.EEPROM_Read(Link, bank, address, out value), "read EEPROM byte " + address);
            return value;
        }

        public void WriteEeprom(ushort address, byte value, byte bank = 0) =>
            Call(() => Native.EEPROM_Write(Link, bank, address, value), "write EEPROM byte " + address);

        /// <summary>Reads count bytes (0 to 255) from an 8-bit device address (0xA0) at offset.</summary>
        public byte[] I2CRead(byte device, byte offset, byte count, byte firstPacketFlag = 1, byte lastPacketFlag = 1)
        {
            var bytes = new byte[count];
            Call(() => Native.I2C_Read(Link, device, offset, count, bytes, firstPacketFlag, lastPacketFlag),
                 string.Format("read {0} bytes of I2C device 0x{1:X2} at {2}", count, device, offset));
            return bytes;
        }

        /// <summary>Writes up to 255 bytes to an 8-bit device address at offset.</summary>
        public void I2CWrite(byte device, byte offset, byte[] data, byte firstPacketFlag = 1, byte lastPacketFlag = 1)
        {
            if (data == null) throw new ArgumentNullException(nameof(data));
            if (data.Length > 255) throw new ArgumentException("at most 255 bytes go in one write", nameof(data));
            Call(() => Native.I2C_Write(Link, device, offset, data, (byte)data.Length, firstPacketFlag, lastPacketFlag),
                 string.Format("write {0} bytes to I2C device 0x{1:X2} at {2}", data.Length, device, offset));
        }

        delegate bool AddressReader(ushort link, byte[] buffer);
        delegate bool AddressWriter(ushort link, string text);

        string ReadAddress(AddressReader reader, string what)
        {
            var buffer = new byte[AddressBufferSize];
            Call(() => reader(Link, buffer), "read the board's " + what);
            int end = Array.IndexOf(buffer, (byte)0);
            return Encoding.ASCII.GetString(buffer, 0, end < 0 ? buffer.Length : end);
        }

        void WriteAddress(AddressWriter writer, string text, string what)
        {
            if (text == null) throw new ArgumentNullException(nameof(text));
            Call(() => writer(Link, text), "set the board's " + what + " to " + text);
        }

        /// <summary>The board's own IPv4 settings, as dotted quads.</summary>
        public string Address
        {
            get => ReadAddress(Native.readIPConfiguration, "address");
            set => WriteAddress(Native.ChangeIPConfiguration, value, "address");
        }

        public string Mask
        {
            get => ReadAddress(Native.readIPMask, "network mask");
            set => WriteAddress(Native.SetEthIPMask, value, "network mask");
        }

        public string Gateway
        {
            get => ReadAddress(Native.readGateway, "gateway");
            set => WriteAddress(Native.SetEthIPGateway, value, "gateway");
        }

        /// <summary>The module's JSON document from libboardlink_module: its identification, or with
        /// diagnostics both identification and diagnostics in one object.</summary>
        public string ModuleDocument(bool diagnostics)
        {
            Open();
            int document = diagnostics ? ModuleNative.Both : ModuleNative.Identification;
            var buffer = new byte[65536]; // a reading lost to a small buffer costs a second one
            while (true)
            {
                bool read = ModuleNative.boardlink_module_read(Link, document, buffer, (UIntPtr)buffer.Length,
                                                               out UIntPtr needed);
                // A buffer too small is answered with the size that fits: once more with that size.
                if (!read && (ulong)needed > (ulong)buffer.Length)
                {
                    buffer = new byte[(int)needed];
                    continue;
                }
                Check(read, "read the module");
                return Encoding.UTF8.GetString(buffer, 0, (int)needed - 1);
            }
        }

        /// <summary>Closes the link and frees its number; a second call does nothing.</summary>
        public void Dispose()
        {
            if (closed) return;
            closed = true;
            Native.Disconnect(Link);
            ReleaseLink(Link);
            GC.SuppressFinalize(this);
        }

        ~Board()
        {
            if (!closed) Native.Disconnect(Link);
            ReleaseLink(Link);
        }
    }
}
