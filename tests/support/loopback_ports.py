"""Loopback ports for the Python suites, loaded by each as a pytest plugin."""
from __future__ import annotations

import socket
from typing import Iterator

import pytest


@pytest.fixture
def refusing_port() -> Iterator[int]:
    """A loopback port that refuses connections: bound, never listening, and held for the test. A port
    bound and closed again was once taken by a boardsim of a test running beside it before it was used."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        yield int(holder.getsockname()[1])
