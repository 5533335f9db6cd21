"""Networks of network namespaces for the fault tests: a client and a board
namespace joined by a veth pair, optionally through a wire namespace whose
vde_switch and wirefilter add delay and loss.

Every namespace, device and helper process that a test makes is named with a
prefix of this run (blnet-PID-N), removed when the test ends whatever its
outcome, and swept at start if an earlier run of this prefix left any behind
(a run that was killed). Addresses come from 10.214.0.0/16 and live only
inside these namespaces; a test connects only to an address that it has
checked is assigned to its own board namespace.

The test process switches its own thread between namespaces (setns): boardsim
is started while in the board namespace, the library is used while in the
client namespace, and threads started then stay there.
"""
from __future__ import annotations

import ctypes
import ipaddress
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import errno
import random
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Set, Tuple

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
# The package as the build wrote it, with its module of the library's tables.
sys.path.insert(0, os.environ.get("BOARDLINK_PYTHON_PACKAGE", str(SOURCE_DIR / "python")))

import boardlink  # noqa: E402
from boardlink.testing import Boardsim  # noqa: E402

#: ctest reads this exit status as "skipped" (SKIP_RETURN_CODE).
SKIPPED = 77
OWN_NETWORK = ipaddress.ip_network("10.214.0.0/16")
PREFIX = "blnet-"
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_networks_made = 0


def _missing_capability() -> Optional[str]:
    """Why network namespaces cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root (the tests run as uid %d)" % os.geteuid()
    for program, package in (("ip", "iproute2"), ("nft", "nftables"), ("vde_switch", "vde2"),
                             ("wirefilter", "vde2")):
        if shutil.which(program) is None:
            return f"{program} is not installed (scripts/setup.sh installs {package})"
    probe = f"{PREFIX}{os.getpid()}-probe"
    try:
        made = _run("ip", "netns", "add", probe, check=False)
        if made.returncode != 0:
            return f"ip netns add fails here: {made.stderr.strip()}"
        # Using and entering it is what the tests do; a namespace that can
        # be named but not used is no better than none. In a chroot whose /
        # is not a mount point, "ip -n" cannot make / a slave mount.
        used = _run("ip", "-n", probe, "link", "set", "lo", "up", check=False)
        if used.returncode != 0:
            return f"ip -n cannot use a namespace here: {used.stderr.strip()}"
        with inside(probe):
            pass
    except (OSError, subprocess.SubprocessError) as error:
        return f"network namespaces cannot be used here: {error}"
    finally:
        _run("ip", "netns", "del", probe, check=False)
    return None


_swept_at_start = False


def pytest_configure(config: pytest.Config) -> None:
    global _swept_at_start
    missing = _missing_capability()
    if missing is not None:
        print(f"network tests skipped: {missing}", flush=True)
        pytest.exit(f"network tests skipped: {missing}", returncode=SKIPPED)
    _sweep()
    _swept_at_start = True


def pytest_unconfigure(config: pytest.Config) -> None:
    # Whatever a test could not remove (it should have) goes with the run;
    # a run that skipped at configure made nothing, and may have no ip.
    if _swept_at_start:
        _sweep(including_own=True)


TEST_SECONDS = 120


@pytest.fixture(autouse=True)
def bounded_in_time() -> Iterator[None]:
    """Fails a test that runs past TEST_SECONDS, so that its clean-up still runs (ctest's bound would kill it)."""
    def expire(signum, frame) -> None:
        raise TimeoutError(f"the test ran longer than {TEST_SECONDS} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(TEST_SECONDS)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


def _run(*arguments: str, check: bool = True) -> subprocess.CompletedProcess:
    done = subprocess.run(list(arguments), capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(arguments)}: {done.stderr.strip()}")
    return done


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _remove_namespace(name: str) -> None:
    # Processes left in it (a killed run's boardsim or wirefilter) first: a
    # namespace that is deleted while they run lives on with them.
    for pid in _run("ip", "netns", "pids", name, check=False).stdout.split():
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    _run("ip", "netns", "del", name, check=False)


def _sweep(including_own: bool = False) -> None:
    """Removes namespaces that an earlier run of this suite left behind, when that run has ended
    (and this run's own, at its end)."""
    for line in _run("ip", "netns", "list").stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        owner = name[len(PREFIX):].split("-")[0]
        if not owner.isdigit():
            continue
        own = int(owner) == os.getpid()
        if (own and including_own) or (not own and not _alive(int(owner))):
            _remove_namespace(name)


def _enter(path: str) -> None:
    descriptor = os.open(path, os.O_RDONLY)
    try:
        if _libc.setns(descriptor, CLONE_NEWNET) != 0:
            error = ctypes.get_errno()
            raise OSError(error, f"setns {path}: {os.strerror(error)}")
    finally:
        os.close(descriptor)


@contextmanager
def inside(namespace: str) -> Iterator[None]:
    """Runs the block, and whatever it starts, in the named namespace; then back where the thread was."""
    here = os.open(f"/proc/self/task/{threading.get_native_id()}/ns/net", os.O_RDONLY)
    try:
        _enter(f"/run/netns/{namespace}")
        yield
    finally:
        if _libc.setns(here, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
        os.close(here)


class Network:
    """A client namespace and a board namespace on 10.214.N.0/24, the client at .1 and the board at .2.

    With wire=True the veth pairs end in a third namespace whose vde_switch and
    wirefilter carry every packet, with delay_ms and loss_percent as given.
    """

    def __init__(self, wire: bool = False, delay_ms: int = 0, loss_percent: float = 0.0) -> None:
        global _networks_made
        _networks_made += 1
        self.prefix = f"{PREFIX}{os.getpid()}-{_networks_made}"
        self.subnet = ipaddress.ip_network(f"10.214.{(os.getpid() + _networks_made) % 250 + 1}.0/24")
        assert self.subnet.subnet_of(OWN_NETWORK)  # type: ignore[arg-type]
        self.client_address = str(self.subnet.network_address + 1)
        self.board_address = str(self.subnet.network_address + 2)
        self.client = f"{self.prefix}-c"
        self.board = f"{self.prefix}-b"
        self.wire = f"{self.prefix}-w" if wire else None
        self.folder = Path(tempfile.mkdtemp(prefix=f"{self.prefix}-"))
        self._helpers: List[subprocess.Popen] = []
        self._made: List[str] = []
        self._sims: List[Boardsim] = []
        try:
            self._build(delay_ms, loss_percent)
        except BaseException:
            self.remove()
            raise

    def _netns(self, name: str) -> None:
        _run("ip", "netns", "add", name)
        self._made.append(name)
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def _build(self, delay_ms: int, loss_percent: float) -> None:
        self._netns(self.client)
        self._netns(self.board)
        length = self.subnet.prefixlen
        if self.wire is None:
            _run("ip", "link", "add", "c0", "netns", self.client, "type", "veth", "peer", "name", "b0", "netns",
                 self.board)
        else:
            self._netns(self.wire)
            w = self.wire
            _run("ip", "link", "add", "c0", "netns", self.client, "type", "veth", "peer", "name", "wc", "netns", w)
            _run("ip", "link", "add", "b0", "netns", self.board, "type", "veth", "peer", "name", "wb", "netns", w)
            # Two taps, each bridged to one veth; vde_switch serves the first,
            # wirefilter joins the switch to the second and delays or drops
            # what passes, both ways.
            for tap in ("tc", "tb"):
                _run("ip", "-n", w, "tuntap", "add", "dev", tap, "mode", "tap")
            for bridge, members in (("brc", ("wc", "tc")), ("brb", ("wb", "tb"))):
                _run("ip", "-n", w, "link", "add", bridge, "type", "bridge")
                for member in members:
                    _run("ip", "-n", w, "link", "set", member, "master", bridge)
            for device in ("wc", "wb", "tc", "tb", "brc", "brb"):
                _run("ip", "-n", w, "link", "set", device, "up")
            switch = self.folder / "switch"
            self._helper(w, ["vde_switch", "--hub", "--tap", "tc", "--sock", str(switch)], "vde_switch")
            self._await(lambda: (switch / "ctl").exists(), "vde_switch's socket")
            wirefilter = ["wirefilter", "-v", f"{switch}:tap://tb"]
            if delay_ms:
                wirefilter += ["-d", str(delay_ms)]
            if loss_percent:
                wirefilter += ["-l", str(loss_percent)]
            self._helper(w, wirefilter, "wirefilter")
        _run("ip", "-n", self.client, "addr", "add", f"{self.client_address}/{length}", "dev", "c0")
        _run("ip", "-n", self.board, "addr", "add", f"{self.board_address}/{length}", "dev", "b0")
        _run("ip", "-n", self.client, "link", "set", "c0", "up")
        _run("ip", "-n", self.board, "link", "set", "b0", "up")
        self._await(self._reachable, f"{self.board_address} from {self.client}")

    def _helper(self, namespace: str, command: List[str], name: str) -> None:
        # Its standard input stays open, as both programs end when it closes.
        log = open(self.folder / f"{name}.log", "wb")
        process = subprocess.Popen(["ip", "netns", "exec", namespace] + command, stdin=subprocess.PIPE,
                                   stdout=log, stderr=log, start_new_session=True)
        log.close()
        self._helpers.append(process)
        time.sleep(0.2)
        if process.poll() is not None:
            raise RuntimeError(f"{name} ended at once: {(self.folder / f'{name}.log').read_text()}")

    @staticmethod
    def _await(ready, what: str, seconds: float = 10.0) -> None:
        deadline = time.monotonic() + seconds
        while not ready():
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {what} within {seconds} s")
            time.sleep(0.05)

    def _reachable(self) -> bool:
        # ARP through the wire takes a moment; one TCP attempt to a closed port
        # answers with a reset once the path carries packets.
        probe = _run("ip", "netns", "exec", self.client, sys.executable, "-c",
                     "import socket,sys\n"
                     "s=socket.socket(); s.settimeout(0.5)\n"
                     f"try: s.connect(('{self.board_address}', 9))\n"
                     "except ConnectionRefusedError: sys.exit(0)\n"
                     "except OSError: sys.exit(1)\n", check=False)
        return probe.returncode == 0

    def check_board_address(self, address: str) -> None:
        """Refuses any address but this network's own board address, assigned in its own namespace."""
        assert ipaddress.ip_address(address) in OWN_NETWORK, address
        shown = _run("ip", "-n", self.board, "-4", "-o", "addr", "show", "dev", "b0").stdout
        assert f" {address}/" in shown and address == self.board_address, (address, shown)

    def start_boardsim(self, boards: int, options: List[str] = ()) -> Boardsim:
        """boardsim in the board namespace, its boards on the board address (control on its loopback)."""
        with inside(self.board):
            sim = Boardsim(boardlink.testing.find_boardsim(), boards, None,
                           ["--listen", self.board_address] + list(options))
        self._sims.append(sim)
        for host, _ in sim.endpoints:
            self.check_board_address(host)
        return sim

    def board_control(self, sim: Boardsim):
        """Runs a control request of sim in the board namespace: with net.board_control(sim) as control: ..."""
        @contextmanager
        def control() -> Iterator["boardlink.testing.Control"]:
            with inside(self.board):
                yield sim.control
        return control()

    # Faults made by nftables in the board namespace.
    def partition(self, to_board: bool = True, from_board: bool = True) -> None:
        """Drops every packet between client and board, both ways or one, until heal(); may be called again."""
        rules = (f"add table inet {self._table}\n"
                 f"add chain inet {self._table} in {{ type filter hook input priority 0; policy accept; }}\n"
                 f"add chain inet {self._table} out {{ type filter hook output priority 0; policy accept; }}\n")
        if to_board:
            rules += f"add rule inet {self._table} in ip saddr {self.client_address} drop\n"
        if from_board:
            rules += f"add rule inet {self._table} out ip daddr {self.client_address} drop\n"
        self._nft(rules)

    def heal(self) -> None:
        self._nft(f"delete table inet {self._table}\n")

    def reset_connections(self) -> None:
        """Answers every client packet with a TCP reset, until heal()."""
        self._nft(f"add table inet {self._table}\n"
                  f"add chain inet {self._table} in {{ type filter hook input priority 0; policy accept; }}\n"
                  f"add rule inet {self._table} in ip saddr {self.client_address} ip protocol tcp "
                  "reject with tcp reset\n")

    _table = "boardlink_faults"

    def _nft(self, commands: str) -> None:
        done = subprocess.run(["ip", "netns", "exec", self.board, "nft", "-f", "-"], input=commands,
                              capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise RuntimeError(f"nft in {self.board}: {done.stderr.strip()}")

    def established(self, namespace: str, where: str = "") -> int:
        """How many TCP connections are established in the namespace (those that the ss filter names)."""
        shown = _run("ip", "netns", "exec", namespace, "ss", "-Htn", "state", "established",
                     *([where] if where else [])).stdout
        return len(shown.splitlines())

    def remove(self) -> None:
        for sim in self._sims:
            sim.stop()
        for process in self._helpers:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            if process.stdin:
                process.stdin.close()
        for name in reversed(self._made):
            _remove_namespace(name)
        self._made.clear()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def network_factory() -> Iterator:
    made: List[Network] = []

    def make(**options) -> Network:
        network = Network(**options)
        made.append(network)
        return network

    try:
        yield make
    finally:
        for network in made:
            network.remove()


@pytest.fixture
def network(network_factory) -> Network:
    """Client and board namespaces joined directly by a veth pair."""
    return network_factory()


@pytest.fixture
def client(network: Network) -> Iterator[Network]:
    """The network, with this thread (and every thread it starts) in the client namespace."""
    with inside(network.client):
        yield network


@dataclass
class Figures:
    """What a workload saw: calls, failures by cause, wrong values, the longest call."""

    calls: int = 0
    failures: Dict[str, int] = field(default_factory=dict)
    wrong: List[str] = field(default_factory=list)
    longest: float = 0.0
    # Per thread: seconds from the heal to its first call that succeeded.
    recovered_after: List[float] = field(default_factory=list)

    def merge(self, other: "Figures") -> None:
        self.calls += other.calls
        for cause, count in other.failures.items():
            self.failures[cause] = self.failures.get(cause, 0) + count
        self.wrong += other.wrong
        self.longest = max(self.longest, other.longest)
        self.recovered_after += other.recovered_after

    @property
    def failed(self) -> int:
        return sum(self.failures.values())

    def __str__(self) -> str:
        causes = ", ".join(f"{count} {cause}" for cause, count in sorted(self.failures.items())) or "none"
        recovered = f", recovered {max(self.recovered_after):.2f} s after the heal" if self.recovered_after else ""
        return (f"{self.calls} calls, {self.failed} failed ({causes}), {len(self.wrong)} wrong values, "
                f"longest call {self.longest:.2f} s{recovered}")


def read_and_write(endpoint: Tuple[str, int], register: int, until: float, healed: Optional[threading.Event],
                   seed: int) -> Figures:
    """Writes a register and reads it back, over and over, until the monotonic time `until`.

    A value read must be the last one written; after a write that failed it may
    also be the value of that write (the board may have taken it before the
    fault), until a write succeeds: from then on only that write's value.
    """
    figures = Figures()
    chooser = random.Random(seed)
    known: Set[int] = set()
    heal_time: Optional[float] = None
    board = None
    while board is None:  # a lost SYN can fail the first connect, as it can any reconnect
        try:
            board = boardlink.connect(*endpoint)
        except boardlink.BoardError as error:
            cause = errno.errorcode.get(error.errno or 0, str(error.errno))
            figures.failures[cause] = figures.failures.get(cause, 0) + 1
            if time.monotonic() > until:
                raise
    with board:
        while time.monotonic() < until:
            writing = chooser.random() < 0.5
            value = chooser.randrange(0x10000)
            start = time.monotonic()
            try:
                if writing:
                    board.write_register(register, value)
                else:
                    got = board.read_register(register)
                succeeded = True
            except boardlink.BoardError as error:
                succeeded = False
                cause = errno.errorcode.get(error.errno or 0, str(error.errno))
                figures.failures[cause] = figures.failures.get(cause, 0) + 1
            took = time.monotonic() - start
            figures.calls += 1
            figures.longest = max(figures.longest, took)
            if writing:
                known = {value} if succeeded else known | {value}
            elif succeeded:
                if known and got not in known:
                    figures.wrong.append(f"register {register}: read {got:#06x}, expected one of "
                                         f"{sorted(hex(v) for v in known)}")
                known = {got}
            if healed is not None and heal_time is None and healed.is_set():
                heal_time = healed_at(healed)
            if heal_time is not None and succeeded and start >= heal_time and not figures.recovered_after:
                figures.recovered_after.append(time.monotonic() - heal_time)
    return figures


def healed_at(event: threading.Event) -> float:
    return getattr(event, "at")


def run_workload(endpoints: List[Tuple[str, int]], seconds: float, healed: Optional[threading.Event] = None,
                 during=None) -> Figures:
    """One thread per endpoint, each on a link of its own and a register of its own, for `seconds`;
    during(), when given, runs on this thread meanwhile (it makes the faults)."""
    until = time.monotonic() + seconds
    figures = Figures()
    with ThreadPoolExecutor(len(endpoints)) as pool:
        futures = [pool.submit(read_and_write, endpoint, 500 + index, until, healed, index)
                   for index, endpoint in enumerate(endpoints)]
        if during is not None:
            during()
        for future in futures:
            figures.merge(future.result())
    return figures


def mark_healed(event: threading.Event) -> None:
    setattr(event, "at", time.monotonic())
    event.set()
