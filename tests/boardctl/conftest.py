"""What the tests of boardctl from Python share: the programs of the build, started and stopped.

ctest sets BOARDLINK_BOARDCTL and BOARDLINK_BOARDSIM to the programs of the build.
"""
from __future__ import annotations

import os
import selectors
import signal
import subprocess
from typing import Any, Iterator, List

import pytest

BOARDCTL = os.environ["BOARDLINK_BOARDCTL"]
BOARDSIM = os.environ["BOARDLINK_BOARDSIM"]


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

    def boardsim(self, boards: int) -> List[str]:
        process = self.start(BOARDSIM, "--port", "0", "--boards", str(boards), stdout=subprocess.PIPE)
        line = first_line(process)
        assert line.startswith("boardsim ready:"), line
        return line.split()[2:]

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
