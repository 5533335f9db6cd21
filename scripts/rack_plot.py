#!/usr/bin/env python3
"""Makes the picture of a rack in docs/: boardctl monitor over 64 boardsim
boards, drawn by python3 -m boardlink.plot as one heat map per reading.

Usage: scripts/rack_plot.py [--build DIR | --boardsim PATH --boardctl PATH]
                            [-o PICTURE] [--log LOG.csv] [--rounds N]
(default: the programs of build/ci, docs/rack-plot.png, no log kept, 40 rounds)

Three slots misbehave: slot-09 heats up from 25 to 85 °C over the run, slot-33
answers every read 60 ms late (nine reads take longer than a round, so it is
late, then busy, in turn), and slot-50 falls silent a third of the way in,
with a limit of its own of 100 ms (boards file: timeout=100).
"""
from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
# The package as the build wrote it (with its module of the library's
# tables): BOARDLINK_PYTHON_PACKAGE, as ctest sets it, or build/ci's.
sys.path.insert(0, os.environ.get("BOARDLINK_PYTHON_PACKAGE", str(SOURCE_DIR / "build" / "ci" / "python" / "package")))

from boardlink import plot  # noqa: E402

BOARDS = 64
HOT, LATE, DEAD = 9, 33, 50
PERIOD = "0.25"


def control(port: int, method: str, path: str, change: dict) -> None:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request(method, path, body=json.dumps(change), headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
        if response.status != 200:
            raise RuntimeError(f"boardsim's control endpoint refused {change}: {answer.decode(errors='replace')}")
    finally:
        connection.close()


def make_log(boardsim: str, boardctl: str, folder: Path, log: Path, rounds: int) -> None:
    simulator = subprocess.Popen([boardsim, "--port", "0", "--boards", str(BOARDS), "--control", "0", "--seed", "7",
                                  "--fault", f"{LATE}:delay=60"],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert simulator.stdout is not None
        ready, control_line = simulator.stdout.readline(), simulator.stdout.readline()
        boards = ready.split()[2:]
        found = re.fullmatch(r"boardsim control: http://127\.0\.0\.1:(\d+)\n", control_line)
        if not ready.startswith("boardsim ready:") or len(boards) != BOARDS or not found:
            raise RuntimeError(f"boardsim did not start: {ready!r} {control_line!r}")
        control_port = int(found.group(1))
        boards_file = folder / "boards.txt"
        boards_file.write_text("".join(f"{board} slot-{slot:02d}{' timeout=100' if slot == DEAD else ''}\n"
                                       for slot, board in enumerate(boards)))
        subprocess.run([boardctl, "--boards-file", str(boards_file), "supply", "set", "330"], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)

        monitor = subprocess.Popen([boardctl, "--boards-file", str(boards_file), "monitor", "--csv", "--watch",
                                    PERIOD, "--count", str(rounds)], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        assert monitor.stdout is not None
        with open(log, "w") as out:
            out.write(monitor.stdout.readline())  # the header
            for row, line in enumerate(monitor.stdout):
                out.write(line)
                round_done, board = divmod(row + 1, BOARDS)
                if board != 0:
                    continue
                celsius = 25 + 60 * round_done // rounds
                control(control_port, "PATCH", f"/boards/{HOT}", {"temperature": celsius})
                if round_done == rounds // 3:
                    control(control_port, "PUT", f"/boards/{DEAD}/faults", {"silent": True})
        # Status 1: some boards failed, as they were made to.
        if monitor.wait(60) not in (0, 1):
            raise RuntimeError(f"boardctl monitor ended with status {monitor.returncode}")
    finally:
        simulator.terminate()
        simulator.wait(30)


def main() -> int:
    parser = argparse.ArgumentParser(description="Make the picture of a 64-board rack from a boardsim run.")
    parser.add_argument("--build", type=Path, default=SOURCE_DIR / "build" / "ci", help="the build's folder")
    parser.add_argument("-o", "--output", type=Path, default=SOURCE_DIR / "docs" / "rack-plot.png")
    parser.add_argument("--boardsim", type=Path, help="the boardsim program (default: the build's)")
    parser.add_argument("--boardctl", type=Path, help="the boardctl program (default: the build's)")
    parser.add_argument("--log", type=Path, help="keep the log here")
    parser.add_argument("--rounds", type=int, default=40, help="rounds of 0.25 s (default 40)")
    options = parser.parse_args()
    boardsim = str(options.boardsim or options.build / "tools" / "boardsim" / "boardsim")
    boardctl = str(options.boardctl or options.build / "tools" / "boardctl" / "boardctl")
    with tempfile.TemporaryDirectory(prefix="rack-plot-") as folder:
        log = options.log or Path(folder) / "monitor.csv"
        make_log(boardsim, boardctl, Path(folder), log, options.rounds)
        return plot.main([str(log), "-o", str(options.output), "--title",
                          "boardsim: a rack of 64, slot-09 heating, slot-33 late, slot-50 silent from a third in"])


if __name__ == "__main__":
    sys.exit(main())
