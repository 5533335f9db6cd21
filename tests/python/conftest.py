"""Fixtures of the binding's tests: a board of its own, and a recording peer.

boardsim comes from the package's own pytest plugin (boardlink.testing), loaded
here from the package that the build wrote: ctest runs pytest with
-p no:boardlink, so that a copy of the package installed for this Python is not
the one tested. ctest sets BOARDLINK_BOARDSIM (the boardsim program),
BOARDLINK_LIBRARY (the shared library) and BOARDLINK_PYTHON_PACKAGE (the folder
of the package as built, with its module of the library's tables).
"""
from __future__ import annotations

import os
import resource
import socket
import sys
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Iterator, List

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
PACKAGE_DIR = Path(os.environ.get("BOARDLINK_PYTHON_PACKAGE", "set BOARDLINK_PYTHON_PACKAGE"))
sys.path.insert(0, str(PACKAGE_DIR))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))

import boardlink  # noqa: E402

# Imported by pytest as a plugin first, so that its asserts are rewritten as a test's.
pytest_plugins = ["boardlink.testing", "loopback_ports"]
if TYPE_CHECKING:
    from boardlink.testing import BoardsimFactory

FRAME_SIZE = 256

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


required_environment("BOARDLINK_BOARDSIM")
required_environment("BOARDLINK_PYTHON_PACKAGE")
LIBRARY = required_environment("BOARDLINK_LIBRARY")


@pytest.fixture
def board(boardsim: BoardsimFactory) -> Iterator[boardlink.Board]:
    """A board of its own on a fresh boardsim."""
    with boardsim().connect() as connected:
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


