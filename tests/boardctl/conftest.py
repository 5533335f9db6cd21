"""What the tests of boardctl from Python share: boardsim from the package's
pytest plugin (boardlink.testing, loaded from the source tree), and other
programs started and stopped.

ctest sets BOARDLINK_BOARDCTL and BOARDLINK_BOARDSIM to the programs of the build.
"""
from __future__ import annotations

import os
import selectors
import signal
import subprocess
import sys
from pathlib import Path
from typing import Any, Iterator, List

import pytest

# The package as the build wrote it, with its module of the library's tables.
sys.path.insert(0, os.environ["BOARDLINK_PYTHON_PACKAGE"])
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
pytest_plugins = ["boardlink.testing", "loopback_ports"]

BOARDCTL = os.environ["BOARDLINK_BOARDCTL"]


def first_line(process: "subprocess.Popen[str]", seconds: float = 10.0) -> str:
    assert process.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        assert selector.select(seconds), "the program printed nothing in time"
    return process.stdout.readline()


class Programs:
    """Programs started by a test, stopped at its end as Ctrl-C would stop them."""

    def __init__(self) -> None:
        self.started: List["subprocess.Popen[str]"] = []

    def start(self, *arguments: str, **options: Any) -> "subprocess.Popen[str]":
        process = subprocess.Popen(list(arguments), text=True, **options)
        self.started.append(process)
        return process

    @staticmethod
    def stop(process: "subprocess.Popen[str]") -> int:
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
        try:
            return process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            return process.wait()


@pytest.fixture
def programs() -> Iterator[Programs]:
    started = Programs()
    yield started
    for process in reversed(started.started):
        started.stop(process)
