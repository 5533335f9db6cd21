"""Fixtures of the binding's tests: boardsim on free loopback ports, and a recording peer.

ctest sets BOARDSIM (the boardsim program) and BOARDLINK_LIBRARY (the shared
library); the package is imported from python/ in the source tree.
"""
from __future__ import annotations

import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, List, Tuple

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "python"))

import boardlink  # noqa: E402

FRAME_SIZE = 256
READY_PATTERN = re.compile(r"boardsim ready:((?: 127\.0\.0\.1:\d+)+)\n")

# 1024 links and a boardsim that serves them need more descriptors than a
# default soft limit of 1024; boardsim inherits the raised limit.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
_wanted = 4096 if _hard == resource.RLIM_INFINITY else min(4096, _hard)
if _soft != resource.RLIM_INFINITY and _soft < _wanted:
    resource.setrlimit(resource.RLIMIT_NOFILE, (_wanted, _hard))


def required_environment(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        pytest.exit(f"set {name} (ctest sets it; see tests/python/CMakeLists.txt)", returncode=2)
    return value


BOARDSIM = required_environment("BOARDSIM")
LIBRARY = required_environment("BOARDLINK_LIBRARY")


@dataclass
class Boardsim:
    process: "subprocess.Popen[str]"
    endpoints: List[Tuple[str, int]]


def _read_ready_line(process: "subprocess.Popen[str]", seconds: float) -> str:
    assert process.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(seconds):
            return ""
    return process.stdout.readline()


@pytest.fixture
def start_boardsim() -> Iterator[Callable[..., Boardsim]]:
    """start_boardsim(boards=1, *options) runs boardsim and waits for its ready line; stopped with SIGTERM after the test."""
    started: List[subprocess.Popen[str]] = []

    def start(boards: int = 1, *options: str) -> Boardsim:
        process = subprocess.Popen([BOARDSIM, "--port", "0", "--boards", str(boards), "--seed", "7", *options],
                                   stdout=subprocess.PIPE, text=True)
        started.append(process)
        line = _read_ready_line(process, 10.0)
        match = READY_PATTERN.fullmatch(line)
        assert match, f"boardsim's first line was {line!r}"
        endpoints = [(host, int(port)) for host, port in (item.split(":") for item in match.group(1).split())]
        assert len(endpoints) == boards
        return Boardsim(process, endpoints)

    yield start
    for process in started:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
        assert process.wait(10) == 0, "boardsim did not shut down cleanly"


@pytest.fixture
def board(start_boardsim: Callable[..., Boardsim]) -> Iterator[boardlink.Board]:
    """A board of its own on a fresh boardsim."""
    host, port = start_boardsim().endpoints[0]
    with boardlink.connect(host, port) as connected:
        yield connected


@dataclass
class RecordingPeer:
    """A board stand-in on 127.0.0.1 that records every frame it receives and answers each by `answer`."""

    listener: socket.socket
    frames: List[bytes] = field(default_factory=list)
    answer: Callable[[bytes], bytes] = lambda frame: bytes(255)

    @property
    def port(self) -> int:
        return int(self.listener.getsockname()[1])

    def serve(self) -> None:
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            pending = b""
            while True:
                try:
                    received = connection.recv(4096)
                except OSError:
                    return
                if not received:
                    return
                pending += received
                while len(pending) >= FRAME_SIZE:
                    frame, pending = pending[:FRAME_SIZE], pending[FRAME_SIZE:]
                    self.frames.append(frame)
                    connection.sendall(self.answer(frame))


@pytest.fixture
def recording_peer() -> Iterator[RecordingPeer]:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    peer = RecordingPeer(listener)
    thread = threading.Thread(target=peer.serve, daemon=True)
    thread.start()
    yield peer
    try:
        listener.shutdown(socket.SHUT_RDWR)  # wakes an accept() that still waits
    except OSError:
        pass
    listener.close()
    thread.join(5)


@pytest.fixture
def refusing_port() -> Iterator[int]:
    """A loopback port that refuses connections: bound, never listening, held so that no one else takes it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield int(holder.getsockname()[1])
