#!/usr/bin/env python3
"""Makes the README's plot: a boardctl monitor log of four boardsim boards,
with noise on the supply and a load step on one of them, drawn by
python3 -m boardlink.plot.

Usage: scripts/readme_plot.py [--build DIR | --boardsim PATH --boardctl PATH]
                              [-o PICTURE] [--log LOG.csv]
(default: the programs of build/ci, docs/monitor-plot.png, no log kept)

boardsim's control endpoint steps the load of module-C from 110 to 250 mA
after 40 of the 100 rounds, and its temperature climbs a degree every 10
rounds from then on. The readings' noise is seeded, so a run draws the same
shapes; the times are those of the run.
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
from typing import List

SOURCE_DIR = Path(__file__).resolve().parents[1]
# The package as the build wrote it (with its module of the library's
# tables): BOARDLINK_PYTHON_PACKAGE, as ctest sets it, or build/ci's.
sys.path.insert(0, os.environ.get("BOARDLINK_PYTHON_PACKAGE", str(SOURCE_DIR / "build" / "ci" / "python" / "package")))

from boardlink import plot  # noqa: E402

NAMES = ["module-A", "module-B", "module-C", "module-D"]
STEPPED = 2  # module-C
ROUNDS = 100
STEP_ROUND = 40
PERIOD = "0.1"
NOISE_MILLIVOLTS = 10


def control(port: int, board: int, change: dict) -> None:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("PATCH", f"/boards/{board}", body=json.dumps(change),
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
        if response.status != 200:
            raise RuntimeError(f"boardsim's control endpoint refused {change}: {answer.decode(errors='replace')}")
    finally:
        connection.close()


def run(boardctl: str, *arguments: str) -> None:
    subprocess.run([boardctl, *arguments], check=True, timeout=60, stdout=subprocess.DEVNULL)


def make_log(boardsim: str, boardctl: str, folder: Path, log: Path) -> None:
    simulator = subprocess.Popen([boardsim, "--port", "0", "--boards", str(len(NAMES)), "--control", "0",
                                  "--seed", "7", "--load", "0:90", "1:100", "2:110", "3:120",
                                  "--temperature", "0:24", "1:25", "2:26", "3:27"],
                                 stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert simulator.stdout is not None
        ready, control_line = simulator.stdout.readline(), simulator.stdout.readline()
        boards: List[str] = ready.split()[2:]
        found = re.fullmatch(r"boardsim control: http://127\.0\.0\.1:(\d+)\n", control_line)
        if not ready.startswith("boardsim ready:") or len(boards) != len(NAMES) or not found:
            raise RuntimeError(f"boardsim did not start: {ready!r} {control_line!r}")
        control_port = int(found.group(1))
        boards_file = folder / "boards.txt"
        boards_file.write_text("".join(f"{board} {name}\n" for board, name in zip(boards, NAMES)))
        run(boardctl, "--boards-file", str(boards_file), "supply", "set", "330")
        run(boardctl, "--boards-file", str(boards_file), "noise", "--amplitude", str(NOISE_MILLIVOLTS))

        monitor = subprocess.Popen([boardctl, "--boards-file", str(boards_file), "monitor", "--csv", "--watch",
                                    PERIOD, "--deadline", "30", "--count", str(ROUNDS)], stdout=subprocess.PIPE, text=True)
        assert monitor.stdout is not None
        with open(log, "w") as out:
            out.write(monitor.stdout.readline())  # the header
            for row, line in enumerate(monitor.stdout):
                out.write(line)
                round_done, board = divmod(row + 1, len(NAMES))
                if board != 0 or round_done < STEP_ROUND:
                    continue
                if round_done == STEP_ROUND:
                    control(control_port, STEPPED, {"load": 250})
                if (round_done - STEP_ROUND) % 10 == 0:
                    control(control_port, STEPPED, {"temperature": 26 + 1 + (round_done - STEP_ROUND) // 10})
        if monitor.wait(60) != 0:
            raise RuntimeError(f"boardctl monitor ended with status {monitor.returncode}")
    finally:
        simulator.terminate()
        simulator.wait(30)


def main() -> int:
    parser = argparse.ArgumentParser(description="Make the README's plot from a boardsim run.")
    parser.add_argument("--build", type=Path, default=SOURCE_DIR / "build" / "ci", help="the build's folder")
    parser.add_argument("-o", "--output", type=Path, default=SOURCE_DIR / "docs" / "monitor-plot.png")
    parser.add_argument("--boardsim", type=Path, help="the boardsim program (default: the build's)")
    parser.add_argument("--boardctl", type=Path, help="the boardctl program (default: the build's)")
    parser.add_argument("--log", type=Path, help="keep the log here")
    options = parser.parse_args()
    boardsim = str(options.boardsim or options.build / "tools" / "boardsim" / "boardsim")
    boardctl = str(options.boardctl or options.build / "tools" / "boardctl" / "boardctl")
    with tempfile.TemporaryDirectory(prefix="readme-plot-") as folder:
        log = options.log or Path(folder) / "monitor.csv"
        make_log(boardsim, boardctl, Path(folder), log)
        return plot.main([str(log), "-o", str(options.output), "--title",
                          f"boardsim: four boards, ±{NOISE_MILLIVOLTS} mV of noise, a load step on module-C"])


if __name__ == "__main__":
    sys.exit(main())
