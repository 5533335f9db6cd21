"""What the scripts that draw the pictures of docs/ from a boardsim run
share: the package as built, their options, boardsim's control endpoint, and
drawing the run's log with python3 -m boardlink.plot."""
from __future__ import annotations

import argparse
import http.client
import json
import os
import sys
import tempfile
from pathlib import Path
from typing import Callable

SOURCE_DIR = Path(__file__).resolve().parents[1]
# The package as the build wrote it (with its module of the library's
# tables): BOARDLINK_PYTHON_PACKAGE, as ctest sets it, or build/ci's.
sys.path.insert(0, os.environ.get("BOARDLINK_PYTHON_PACKAGE", str(SOURCE_DIR / "build" / "ci" / "python" / "package")))

from boardlink import plot  # noqa: E402


def options_parser(description: str, picture: str) -> argparse.ArgumentParser:
    """The options of every such script; picture is the default output, in docs/."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", type=Path, default=SOURCE_DIR / "build" / "ci", help="the build's folder")
    parser.add_argument("-o", "--output", type=Path, default=SOURCE_DIR / "docs" / picture)
    parser.add_argument("--boardsim", type=Path, help="the boardsim program (default: the build's)")
    parser.add_argument("--boardctl", type=Path, help="the boardctl program (default: the build's)")
    parser.add_argument("--log", type=Path, help="keep the log here")
    return parser


def control(port: int, method: str, path: str, change: dict) -> None:
    """Asks boardsim's control endpoint on 127.0.0.1:port for a change."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=json.dumps(change), headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
        if response.status != 200:
            raise RuntimeError(f"boardsim's control endpoint refused {change}: {answer.decode(errors='replace')}")
    finally:
        connection.close()


def draw(options: argparse.Namespace, make_log: Callable[[str, str, Path, Path], None], title: str) -> int:
    """Runs make_log(boardsim, boardctl, scratch folder, log) and draws the log; returns plot's exit status."""
    boardsim = str(options.boardsim or options.build / "tools" / "boardsim" / "boardsim")
    boardctl = str(options.boardctl or options.build / "tools" / "boardctl" / "boardctl")
    with tempfile.TemporaryDirectory(prefix="picture-run-") as folder:
        log = options.log or Path(folder) / "monitor.csv"
        make_log(boardsim, boardctl, Path(folder), log)
        return plot.main([str(log), "-o", str(options.output), "--title", title])
