"""A pytest plugin: boardsim, the board emulator, as a test double of your own, and the same tests on real boards.

Installed with the package, pytest finds it through the ``pytest11`` entry
point. The ``boards`` fixture is a list of connected boards: by default those
of a boardsim that the plugin starts for the test, and with
``--boardlink-board HOST:PORT`` or ``--boardlink-boards-file FILE`` the real
boards named there, so that one test file runs on both::

    @pytest.mark.boardlink(boards=2)
    def test_every_board_reads_its_supply(boards):
        for board in boards:
            board.select_supply(1)
            assert board.readings().vcc_volts > 3

    def test_a_silent_board_times_out(boards):
        boards.control.set_faults(0, silent=True)  # skipped on real boards: no fault injection there
        ...

The ``boardsim`` fixture is a factory that starts boardsim on free loopback
ports, as often as a test likes::

    def test_a_hot_module_is_reported(boardsim):
        sim = boardsim(boards=2)
        sim.control.set_temperature(1, 70)
        with sim.connect(1) as board:
            assert board.readings().temperature_raw == 70

Every boardsim it started is stopped at the end of the test, also when the
test fails, and its folder (the boards' EEPROM files) removed. The program is
the one that the BOARDLINK_BOARDSIM environment variable names, else the
first ``boardsim`` on PATH.

``qualification(plan)`` turns a qualification plan into one test per board
and step, the plan run once by boardctl over the boards given or a
boardsim of its own::

    test_rack = qualification("qualify-plan.toml", config="rack.toml")
"""
from __future__ import annotations

import http.client
import importlib
import json
import os
import re
import selectors
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Protocol, Sequence, Tuple, Union

import pytest

from ._board import Board, _connect, connect
from ._boards_file import BoardEntry, parse_board_list, read_boards_file
from ._errors import BoardError

if TYPE_CHECKING:
    from .qualify import BoardResult, Results

__all__ = ["Boards", "Boardsim", "BoardsimError", "BoardsimFactory", "Control", "ControlError", "find_boardsim",
           "qualification"]

PROGRAM_VARIABLE = "BOARDLINK_BOARDSIM"
START_SECONDS = 10.0
STOP_SECONDS = 10.0

_READY = re.compile(r"boardsim ready:((?: \S+:\d+)+)")
_CONTROL = re.compile(r"boardsim control: http://127\.0\.0\.1:(\d+)")

PathLike = Union[str, "os.PathLike[str]"]


class BoardsimError(RuntimeError):
    """boardsim was not found, did not start, or did not stop cleanly; the text says which and what it said."""


class ControlError(Exception):
    """The control endpoint refused a request: ``status`` is the HTTP status, the text the endpoint's reason."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


def find_boardsim() -> str:
    """The boardsim program: the file that BOARDLINK_BOARDSIM names, else the first boardsim on PATH."""
    named = os.environ.get(PROGRAM_VARIABLE)
    if named:
        if not os.access(named, os.X_OK) or not os.path.isfile(named):
            raise BoardsimError(f"{PROGRAM_VARIABLE} names {named}, which is not a program that can be run")
        return named
    found = shutil.which("boardsim")
    if not found:
        raise BoardsimError(f"boardsim is not on PATH; set {PROGRAM_VARIABLE} to the program")
    return found


class Control:
    """A client of boardsim's control endpoint (docs/control-endpoint.md): boards are numbered from 0."""

    def __init__(self, port: int) -> None:
        self.port = port

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def request(self, method: str, path: str, body: Optional[Dict[str, Any]] = None) -> Any:
        """Sends one request and returns its JSON answer; raises ControlError for a refused one."""
        # http.client, not urllib: the endpoint is on this machine, and urllib
        # would send the request to whatever proxy the environment names.
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            payload = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json"} if payload is not None else {}
            connection.request(method, path, body=payload, headers=headers)
            response = connection.getresponse()
            answer = json.loads(response.read() or b"null")
        finally:
            connection.close()
        if response.status >= 400:
            reason = answer.get("error") if isinstance(answer, dict) else None
            raise ControlError(response.status, f"{method} {path}: {reason or response.reason}")
        return answer

    def boards(self) -> List[Dict[str, Any]]:
        return list(self.request("GET", "/boards")["boards"])

    def board(self, board: int) -> Dict[str, Any]:
        """Everything about one board: address, load, temperature, faults, I2C devices, counters."""
        return dict(self.request("GET", f"/boards/{board}"))

    def set_temperature(self, board: int, celsius: int) -> None:
        self.request("PATCH", f"/boards/{board}", {"temperature": celsius})

    def set_load(self, board: int, milliamps: int) -> None:
        self.request("PATCH", f"/boards/{board}", {"load": milliamps})

    def faults(self, board: int) -> Dict[str, Any]:
        return dict(self.request("GET", f"/boards/{board}/faults"))

    def set_faults(self, board: int, **faults: Union[int, bool]) -> Dict[str, Any]:
        """Replaces the board's faults: set_faults(0, silent=True), set_faults(1, delay=200, split=3)."""
        named = {name.replace("_", "-"): value for name, value in faults.items()}
        return dict(self.request("PUT", f"/boards/{board}/faults", named))

    def clear_faults(self, board: int) -> None:
        self.request("DELETE", f"/boards/{board}/faults")

    def read_register(self, board: int, register: int, bank: int = 0) -> int:
        """What the next frame would read, without drawing a noise sample."""
        return int(self.request("GET", f"/boards/{board}/registers/{register}?bank={bank}")["value"])

    def write_register(self, board: int, register: int, value: int, bank: int = 0) -> None:
        self.request("PUT", f"/boards/{board}/registers/{register}?bank={bank}", {"value": value})

    def read_i2c(self, board: int, device: int, offset: int = 0, count: Optional[int] = None) -> bytes:
        """count bytes (default: to the end) of the memory of the device at bus address `device`."""
        query = f"?offset={offset}" + ("" if count is None else f"&count={count}")
        return bytes.fromhex(self.request("GET", f"/boards/{board}/i2c/{device}{query}")["data"])

    def write_i2c(self, board: int, device: int, data: bytes, offset: int = 0) -> None:
        self.request("PUT", f"/boards/{board}/i2c/{device}", {"offset": offset, "data": bytes(data).hex()})

    def read_eeprom(self, board: int, address: int = 0, count: Optional[int] = None) -> bytes:
        query = f"?address={address}" + ("" if count is None else f"&count={count}")
        return bytes.fromhex(self.request("GET", f"/boards/{board}/eeprom{query}")["data"])

    def write_eeprom(self, board: int, address: int, data: bytes) -> None:
        self.request("PUT", f"/boards/{board}/eeprom", {"address": address, "data": bytes(data).hex()})

    def module(self, board: int) -> Dict[str, Any]:
        """The board's module: type, present, temperature (None: the board's), tx-fault, rx-los, rx-power, readings."""
        return dict(self.request("GET", f"/boards/{board}/module"))

    def set_module(self, board: int, **changes: Any) -> Dict[str, Any]:
        """Changes the board's module: set_module(0, temperature=90), set_module(1, present=False, rx_los=True).

        temperature=None lets the module's temperature follow the board's again.
        """
        named = {name.replace("_", "-"): value for name, value in changes.items()}
        return dict(self.request("PATCH", f"/boards/{board}/module", named))

    def counters(self, board: int) -> Dict[str, int]:
        """frames, bad-frames, connections, dropped-connections and queued-bytes."""
        return {name: int(value) for name, value in self.request("GET", f"/boards/{board}/counters").items()}

    def reset_counters(self, board: int) -> None:
        self.request("DELETE", f"/boards/{board}/counters")


def _given(options: Sequence[str], option: str) -> bool:
    return any(word == option or word.startswith(option + "=") for word in options)


def _read_lines(process: "subprocess.Popen[bytes]", count: int, seconds: float) -> List[str]:
    """The first `count` lines of the program's standard output; fewer when it ends or the time is up first."""
    assert process.stdout is not None
    received = b""
    deadline = time.monotonic() + seconds
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        while received.count(b"\n") < count:
            left = deadline - time.monotonic()
            if left <= 0 or not selector.select(left):
                break
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                break
            received += chunk
    return received.decode(errors="replace").splitlines()[:count]


class Boardsim:
    """One boardsim that the fixture started: its boards' addresses, a client of its control endpoint."""

    def __init__(self, program: str, boards: Optional[int], config: Optional[PathLike],
                 options: Sequence[str]) -> None:
        options = [str(option) for option in options]
        if boards is not None and _given(options, "--boards"):
            raise ValueError("give the number of boards as boards= or as --boards in options, not both")
        #: The folder of this boardsim's own, removed when it stops; its EEPROM files are in eeprom_dir.
        self.folder = Path(tempfile.mkdtemp(prefix="boardsim-"))
        self.eeprom_dir = self.folder / "eeprom"
        self.eeprom_dir.mkdir()
        self.exit_status: Optional[int] = None
        self.stopped_errors = ""
        arguments = [program]
        if not _given(options, "--port"):
            arguments += ["--port", "0"]
        if not _given(options, "--control"):
            arguments += ["--control", "0"]
        if not _given(options, "--eeprom-dir"):
            arguments += ["--eeprom-dir", str(self.eeprom_dir)]
        if boards is not None:
            arguments += ["--boards", str(boards)]
        if config is not None:
            arguments += ["--config", os.fspath(config)]
        self.arguments = arguments + options
        self._errors = open(self.folder / "stderr", "w+b")  # a file: a pipe that nobody reads would fill
        try:
            self.process = subprocess.Popen(self.arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=self._errors)
        except OSError as error:
            self._errors.close()
            shutil.rmtree(self.folder, ignore_errors=True)
            raise BoardsimError(f"cannot run {program}: {error}") from error
        try:
            lines = _read_lines(self.process, 2, START_SECONDS)
            ready, control = (lines + ["", ""])[:2]
            ready_match, control_match = _READY.fullmatch(ready), _CONTROL.fullmatch(control)
            if not ready_match or not control_match:
                if len(lines) < 2:  # its output ended: it is ending too
                    try:
                        self.process.wait(STOP_SECONDS)
                    except subprocess.TimeoutExpired:
                        pass
                raise BoardsimError(self._failure("did not start"))
        except BaseException:
            self.stop()
            raise
        #: "HOST:PORT" of each board, board 0 first.
        self.addresses: List[str] = ready_match.group(1).split()
        self.control = Control(int(control_match.group(1)))

    @property
    def endpoints(self) -> List[Tuple[str, int]]:
        """(host, port) of each board, board 0 first: boardlink.connect(*sim.endpoints[0])."""
        return [(host, int(port)) for host, port in (address.rsplit(":", 1) for address in self.addresses)]

    def connect(self, board: int = 0, link: Optional[int] = None, *, connect_timeout: Optional[float] = None,
                reply_timeout: Optional[float] = None) -> Board:
        """A link to one of the boards, as boardlink.connect gives it (use it in a with block).

        connect_timeout and reply_timeout (seconds) are this board's own limits,
        so that one test may wait less for its board without touching any other.
        """
        return connect(*self.endpoints[board], link=link, connect_timeout=connect_timeout,
                       reply_timeout=reply_timeout)

    @property
    def errors(self) -> str:
        """What boardsim has written on standard error so far."""
        self._errors.flush()
        return (self.folder / "stderr").read_bytes().decode(errors="replace") if self.folder.exists() else ""

    def _failure(self, what: str) -> str:
        status = self.process.poll()
        ended = "" if status is None else f" (exit status {status})"
        said = self.errors.strip()
        return f"boardsim {what}{ended}: {' '.join(self.arguments)}" + (f"\n{said}" if said else "")

    def stop(self) -> int:
        """Stops boardsim as Ctrl-C would (killing it if it does not end in time), removes its folder,
        and returns its exit status; 0 is a clean stop. Later calls return the same."""
        if self.exit_status is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.exit_status = self.process.returncode
            self.stopped_errors = self.errors
            assert self.process.stdout is not None
            self.process.stdout.close()
            self._errors.close()
            shutil.rmtree(self.folder, ignore_errors=True)
        return self.exit_status


class BoardsimFactory(Protocol):
    """The type of the boardsim fixture, for tests that annotate it."""

    def __call__(self, boards: Optional[int] = None, config: Optional[PathLike] = None,
                 options: Sequence[str] = ()) -> Boardsim: ...


BOARD_OPTION = "--boardlink-board"
BOARDS_FILE_OPTION = "--boardlink-boards-file"
#: How many lines of boardsim's standard error a failing test's report shows.
REPORTED_ERROR_LINES = 20

_GIVEN_BOARDS = pytest.StashKey[Optional[List[BoardEntry]]]()
_STARTED = pytest.StashKey[List[Boardsim]]()  # the boardsims a test used, for its report


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("boardlink", "boards for the boards fixture (default: a boardsim of each test's own)")
    group.addoption(BOARD_OPTION, action="append", default=[], metavar="HOST:PORT",
                    help="a real board for the boards fixture; repeatable, takes ranges (HOST:FIRST-LAST) and "
                         "comma lists, as boardctl's --board")
    group.addoption(BOARDS_FILE_OPTION, metavar="FILE",
                    help="real boards for the boards fixture from a boards file, as boardctl's --boards-file")


def _given_boards(config: pytest.Config) -> Optional[List[BoardEntry]]:
    """The real boards that the options name, in order; None when they name none (boardsim then)."""
    # A plugin loaded by a test module's pytest_plugins adds its options after
    # the command line was read: they are then absent, not empty.
    texts: List[str] = config.getoption(BOARD_OPTION, default=None) or []
    file: Optional[str] = config.getoption(BOARDS_FILE_OPTION, default=None)
    if not texts and file is None:
        return None
    try:
        entries = [BoardEntry(host, port) for text in texts for host, port in parse_board_list(text)]
    except ValueError as error:
        raise pytest.UsageError(f"{BOARD_OPTION}: {error}") from None
    if file is not None:
        try:
            from_file = read_boards_file(file)
        except (OSError, ValueError) as error:
            raise pytest.UsageError(f"{BOARDS_FILE_OPTION}: {error}") from None
        if not from_file:
            raise pytest.UsageError(f"{BOARDS_FILE_OPTION}: {file} names no board")
        entries += from_file
    return entries


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "boardlink(boards=1, config=None, options=(), shared=False): how many boards the boards fixture "
                   "gives, and the boardsim that it starts for them (a TOML config, more of boardsim's options; "
                   "shared: one boardsim for every test of the session that asks for the same)")
    config.addinivalue_line(
        "markers", "boardsim_only: the test needs boardsim (fault injection, its control endpoint), and is skipped "
                   "on real boards")
    config.stash[_GIVEN_BOARDS] = _given_boards(config)
    runs: Dict[_Qualification, Union[Results, Exception]] = {}
    config.stash[_QUALIFIED] = runs


def pytest_report_header(config: pytest.Config) -> Optional[str]:
    """Says which real boards the run drives; nothing in other runs, where the plugin is merely installed."""
    given = config.stash.get(_GIVEN_BOARDS, None)
    return None if given is None else "boardlink: real boards " + ", ".join(_label(entry) for entry in given)


def pytest_runtest_setup(item: pytest.Item) -> None:
    given = item.config.stash.get(_GIVEN_BOARDS, None)
    if given is not None and item.get_closest_marker("boardsim_only") is not None:
        pytest.skip("needs boardsim (fault injection): the boards are real boards given by "
                    f"{BOARD_OPTION} or {BOARDS_FILE_OPTION}")


@pytest.hookimpl(hookwrapper=True)  # type: ignore[misc]
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo[None]) -> Iterator[None]:
    """A failing test's report shows each boardsim it used: its command line and the end of its standard error."""
    outcome = yield
    report: pytest.TestReport = outcome.get_result()  # type: ignore[attr-defined]
    if not report.failed:
        return
    used: List[Boardsim] = item.stash[_STARTED] if _STARTED in item.stash else []
    for number, sim in enumerate(used):
        said = (sim.errors if sim.exit_status is None else sim.stopped_errors).splitlines()[-REPORTED_ERROR_LINES:]
        ended = "" if sim.process.poll() is None else f" (ended, exit status {sim.process.returncode})"
        text = f"command line: {' '.join(sim.arguments)}{ended}\nstandard error, last lines:\n" + \
            ("\n".join(said) if said else "(nothing)")
        report.sections.append((f"boardsim {number}", text))


def _used_by(request: pytest.FixtureRequest, sim: Boardsim) -> None:
    request.node.stash.setdefault(_STARTED, []).append(sim)


def _stop_all(started: List[Boardsim]) -> None:
    """Stops every boardsim; one that was running and did not stop cleanly is a BoardsimError."""
    unclean = []
    for sim in started:
        running = sim.exit_status is None and sim.process.poll() is None
        if sim.stop() != 0 and running:
            unclean.append(f"boardsim did not stop cleanly (exit status {sim.exit_status}): "
                           f"{' '.join(sim.arguments)}\n{sim.stopped_errors.strip()}")
    if unclean:
        raise BoardsimError("\n".join(unclean))


@pytest.fixture
def _boardlink_boardsims(request: pytest.FixtureRequest) -> Iterator[BoardsimFactory]:
    """The factory behind the boardsim and boards fixtures: each boardsim it started is stopped after the test."""
    started: List[Boardsim] = []

    def start(boards: Optional[int] = None, config: Optional[PathLike] = None,
              options: Sequence[str] = ()) -> Boardsim:
        sim = Boardsim(find_boardsim(), boards, config, options)
        started.append(sim)
        _used_by(request, sim)
        return sim

    yield start
    _stop_all(started)


@pytest.fixture
def boardsim(request: pytest.FixtureRequest, _boardlink_boardsims: BoardsimFactory) -> BoardsimFactory:
    """boardsim(boards=None, config=None, options=()) starts boardsim and returns a Boardsim.

    boards: how many boards (the config file's, or 1, when None).
    config: a TOML file that describes the boards (docs/boardsim-example.toml).
    options: more of boardsim's options, as on its command line; --port, --control
    and --eeprom-dir there replace the fixture's free ports and folder.
    Callable more than once in a test. Every boardsim still running at the end is
    stopped, and one that does not stop cleanly is an error of the test. A test
    that asks for it is a test of boardsim's boards: on real boards
    (--boardlink-board, --boardlink-boards-file) it is skipped.
    """
    if request.config.stash.get(_GIVEN_BOARDS, None) is not None:
        pytest.skip("starts boardsim of its own (fault injection): the run is on real boards")
    return _boardlink_boardsims


class SharedBoardsims:
    """The session's shared boardsims, one for each (boards, config, options) that tests ask for."""

    def __init__(self) -> None:
        self._running: Dict[Tuple[Optional[int], Optional[str], Tuple[str, ...]], Boardsim] = {}

    def __call__(self, boards: Optional[int] = None, config: Optional[PathLike] = None,
                 options: Sequence[str] = ()) -> Boardsim:
        key = (boards, None if config is None else os.fspath(config), tuple(str(option) for option in options))
        sim = self._running.get(key)
        if sim is None or sim.process.poll() is not None:
            sim = self._running[key] = Boardsim(find_boardsim(), *key)
        return sim

    def stop(self) -> None:
        running, self._running = list(self._running.values()), {}
        _stop_all(running)


@pytest.fixture(scope="session")
def boardsim_session() -> Iterator[SharedBoardsims]:
    """boardsim_session(boards=None, config=None, options=()): a boardsim shared by the whole session.

    Tests that ask for the same boards, config and options get the same
    boardsim, started at the first and stopped at the end of the session
    (one a test stopped is started again). What a test changes on it stays
    for the next: the boards fixture clears each board's faults after a test.
    """
    shared = SharedBoardsims()
    yield shared
    shared.stop()


class Boards(List[Board]):
    """The boards fixture: connected boards in the order named, and where they came from."""

    def __init__(self, entries: Sequence[BoardEntry], sim: Optional[Boardsim]) -> None:
        super().__init__()
        #: Each board as named: its HOST:PORT, its NAME from a boards file, its own time limit.
        self.entries = list(entries)
        #: The boardsim that serves them, None on real boards.
        self.boardsim = sim

    @property
    def real(self) -> bool:
        """Whether these are real boards, given by --boardlink-board or --boardlink-boards-file."""
        return self.boardsim is None

    @property
    def control(self) -> Control:
        """boardsim's control endpoint (faults, temperature, load); skips the test on real boards."""
        if self.boardsim is None:
            pytest.skip("needs boardsim's control endpoint (fault injection): the boards are real boards")
        return self.boardsim.control


def _wanted(request: pytest.FixtureRequest) -> Dict[str, Any]:
    marker = request.node.get_closest_marker("boardlink")
    wanted: Dict[str, Any] = {"boards": None, "config": None, "options": (), "shared": False}
    if marker is not None:
        unknown = set(marker.kwargs) - set(wanted)
        if unknown or len(marker.args) > 1:
            raise pytest.UsageError(f"@pytest.mark.boardlink takes boards, config, options and shared, "
                                    f"not {marker.args[1:]} {sorted(unknown)}")
        wanted.update(marker.kwargs)
        if marker.args:
            wanted["boards"] = marker.args[0]
    return wanted


def _label(entry: BoardEntry) -> str:
    return entry.address if entry.name is None else f"{entry.name} ({entry.address})"


def _record(request: pytest.FixtureRequest, connected: Boards) -> None:
    """Names each board and the module that the test read on it, as JUnit properties."""
    several = len(connected) > 1
    for entry, board in zip(connected.entries, connected):
        module = board._last_module
        if module is None:
            continue
        prefix = f"{_label(entry)}: " if several else ""
        request.node.user_properties.append(("boardlink_module_serial", prefix + module.serial_number))
        request.node.user_properties.append(("boardlink_module_part_number", prefix + module.part_number))


@pytest.fixture
def boards(request: pytest.FixtureRequest, _boardlink_boardsims: BoardsimFactory,
           boardsim_session: SharedBoardsims) -> Iterator[Boards]:
    """Connected boards, in order: a boardsim's that the plugin starts, or the real boards that
    --boardlink-board and --boardlink-boards-file name.

    @pytest.mark.boardlink(boards=N, config=PATH, options=[...], shared=True)
    says how many boards and which boardsim (one board of a boardsim of the
    test's own by default; every given board on real boards, or the first N,
    the test skipped when fewer are given). Each board's name is a JUnit
    property of the test, as is the serial and part number of a module that
    the test read. Every board is closed after the test.
    """
    wanted = _wanted(request)
    count: Optional[int] = wanted["boards"]
    given = request.config.stash[_GIVEN_BOARDS]
    sim: Optional[Boardsim] = None
    if given is not None:
        if count is not None and len(given) < count:
            pytest.skip(f"needs {count} boards; {len(given)} given")
        entries = given[:count] if count is not None else given
    else:
        if count is None and wanted["config"] is None:
            count = 1
        start = boardsim_session if wanted["shared"] else _boardlink_boardsims
        sim = start(count, wanted["config"], wanted["options"])
        if wanted["shared"]:
            _used_by(request, sim)
        entries = [BoardEntry(host, port) for host, port in sim.endpoints]
    connected = Boards(entries, sim)
    try:
        for entry in entries:
            request.node.user_properties.append(("boardlink_board", _label(entry)))
            limit = None if entry.timeout_ms is None else entry.timeout_ms / 1000
            connected.append(_connect(entry.host, entry.port, None, limit, limit, entry.source))
        yield connected
        _record(request, connected)
    finally:
        for board in connected:
            board.close()
        if wanted["shared"] and sim is not None and sim.process.poll() is None:
            for number in range(len(entries)):
                sim.control.clear_faults(number)  # the next test finds the boards as they started


# Qualification plans as tests: one test per board and step, the plan run once.

@dataclass(frozen=True)
class _Qualification:
    """A plan and the boardsim that serves it when no real boards are given; paths absolute."""
    plan: str
    boards: Optional[int]
    config: Optional[str]
    options: Tuple[str, ...]
    timeout: Optional[float]


@dataclass(frozen=True)
class _QualifiedStep:
    """The parameter of one generated test: which run, which board of it, which step."""
    run: _Qualification
    board: int
    label: str
    step: str
    last: bool


#: Each plan's run of the session: its results, or what kept it from running.
_QUALIFIED: "pytest.StashKey[Dict[_Qualification, Union[Results, Exception]]]" = pytest.StashKey()
_QUALIFICATION_ATTRIBUTE = "_boardlink_qualification"
_STEP_PARAMETER = "boardlink_qualified_step"


def qualification(plan: PathLike, *, boards: Optional[int] = None, config: Optional[PathLike] = None,
                  options: Sequence[str] = (), timeout: Optional[float] = None) -> Any:
    """A test of a qualification plan: assign it to a name that pytest collects.

    ``test_rack = qualification("plan.toml", config="rack.toml")`` gives one
    test per board and step, named ``test_rack[BOARD-STEP]``. The plan runs
    once, at the first of them, with ``boardctl qualify``; each test then
    passes or fails with its step's verdict. On real boards (--boardlink-board,
    --boardlink-boards-file) every board given is qualified, named by its NAME
    or HOST:PORT; otherwise a boardsim of the plan's own, started for the run
    and stopped after it: ``boards``, ``config`` and ``options`` as the
    boardsim fixture takes them, its boards named board0, board1, ...
    Relative paths are taken from the test file's folder. ``timeout``
    (seconds) bounds the run.
    """
    if boards is not None and _given([str(option) for option in options], "--boards"):
        raise ValueError("give the number of boards as boards= or as --boards in options, not both")
    wanted = _Qualification(os.fspath(plan), boards, None if config is None else os.fspath(config),
                            tuple(str(option) for option in options), timeout)

    def test_qualification(request: pytest.FixtureRequest, boardlink_qualified_step: _QualifiedStep) -> None:
        _judge(request, boardlink_qualified_step)

    setattr(test_qualification, _QUALIFICATION_ATTRIBUTE, wanted)
    return test_qualification


def _read_toml(path: Path) -> Dict[str, Any]:
    try:
        reader = importlib.import_module("tomllib")
    except ImportError:  # before Python 3.11
        try:
            reader = importlib.import_module("tomli")
        except ImportError:
            raise ImportError("reading a TOML file needs Python 3.11 or tomli (Debian: python3-tomli)") from None
    with open(path, "rb") as file:
        return dict(reader.load(file))


def _step_names(plan: Path) -> List[str]:
    """The plan's step names, for the tests' names; every other rule of the plan is boardctl's."""
    try:
        steps = _read_toml(plan).get("step")
    except (OSError, ValueError) as error:
        raise ValueError(f"qualification plan {plan}: {error}") from None
    names = [step.get("name") if isinstance(step, dict) else None for step in steps] if isinstance(steps, list) else []
    named = [name for name in names if isinstance(name, str) and name]
    if not named or len(named) != len(names):
        raise ValueError(f"qualification plan {plan}: every [[step]] needs a name, and there must be one")
    return named


def _boardsim_count(wanted: _Qualification) -> int:
    if wanted.boards is not None:
        return wanted.boards
    for at, option in enumerate(wanted.options):  # as boardsim reads them: the command line over the file
        if option == "--boards" and at + 1 < len(wanted.options):
            return int(wanted.options[at + 1])
        if option.startswith("--boards="):
            return int(option.split("=", 1)[1])
    if wanted.config is not None:
        try:
            return int(_read_toml(Path(wanted.config)).get("boards", 1))
        except (OSError, ValueError) as error:
            raise ValueError(f"boardsim config {wanted.config}: {error}") from None
    return 1


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    wanted: Optional[_Qualification] = getattr(metafunc.function, _QUALIFICATION_ATTRIBUTE, None)
    if wanted is None:
        return
    here = metafunc.definition.path.parent
    wanted = replace(wanted, plan=str(here / wanted.plan),
                     config=None if wanted.config is None else str(here / wanted.config))
    given = metafunc.config.stash.get(_GIVEN_BOARDS, None)
    try:
        steps = _step_names(Path(wanted.plan))
        labels = [entry.label for entry in given] if given is not None else \
            [f"board{number}" for number in range(_boardsim_count(wanted))]
    except (ImportError, ValueError) as error:  # the test file's mistake: named, without a traceback of ours
        raise pytest.Collector.CollectError(str(error)) from None
    cases = [_QualifiedStep(wanted, board, label, step, step == steps[-1])
             for board, label in enumerate(labels) for step in steps]
    metafunc.parametrize(_STEP_PARAMETER, cases, ids=[f"{case.label}-{case.step}" for case in cases])


def _run_plan(config: pytest.Config, wanted: _Qualification) -> "Results":
    from . import qualify
    given = config.stash.get(_GIVEN_BOARDS, None)
    if given is not None:
        return qualify.run(wanted.plan, given, timeout=wanted.timeout)
    sim = Boardsim(find_boardsim(), wanted.boards, wanted.config, wanted.options)
    try:
        return qualify.run(wanted.plan, sim.addresses, timeout=wanted.timeout)
    finally:
        sim.stop()


def _results(config: pytest.Config, wanted: _Qualification) -> "Results":
    """The run's results, the plan run at the first test that asks; a run that failed fails each test."""
    runs = config.stash[_QUALIFIED]
    if wanted not in runs:
        try:
            runs[wanted] = _run_plan(config, wanted)
        except (BoardsimError, OSError, ValueError, subprocess.SubprocessError) as error:
            runs[wanted] = error
    found = runs[wanted]
    if isinstance(found, Exception):
        pytest.fail(f"the qualification did not run: {type(found).__name__}: {found}", pytrace=False)
    return found


def _with_cause(failure: str, board: "BoardResult") -> str:
    """A step that was not run names the step that lost the board and why."""
    if not failure.startswith("not run:"):
        return failure
    lost = next((step for step in board.steps if step.verdict == "error" and step.failures
                 and not step.failures[0].startswith("not run:")), None)
    return failure if lost is None else f"{failure} ({lost.name}: {lost.failures[0]})"


def _judge(request: pytest.FixtureRequest, wanted: _QualifiedStep) -> None:
    results = _results(request.config, wanted.run)
    request.node.user_properties.append(("boardlink_board", wanted.label))
    if wanted.board >= len(results.boards):
        pytest.fail(f"boardctl gave no result for board {wanted.board}", pytrace=False)
    board = results.boards[wanted.board]
    for key in ("serial", "part-number"):
        if key in board.module:
            request.node.user_properties.append((f"boardlink_module_{key.replace('-', '_')}", board.module[key]))
    step = next((step for step in board.steps if step.name == wanted.step), None)
    problems: List[str] = []
    if step is None:
        problems.append(board.end_failure or f"boardctl gave no verdict for step {wanted.step!r}")
    elif step.verdict == "interrupted":
        pytest.skip("the qualification was interrupted before this step ended")
    elif step.verdict != "pass":
        problems += [_with_cause(failure, board) for failure in step.failures] or [step.verdict]
    if step is not None and wanted.last and board.end_failure:
        problems.append(board.end_failure)  # the supply left on after the run shows at its last step
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)
