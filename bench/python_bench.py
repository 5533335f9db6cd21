#!/usr/bin/env python3
"""The Python binding's benchmarks, each board a boardsim process of its own
so that the boards are never the limit:

- the binding's own cost: Board.read_register against the same read made
  from C (bench/python_reads.c) on the same link, in blocks of 20 that
  alternate, the order swapped every round; each side's time per read is
  its median block's;
- threads: 1, 2, 4 and 8 threads, each reading on its own board, in rounds
  that take each count in turn; each count's aggregate rate is its median;
- a silent board: one thread waits on a board that never answers while
  another reads on a healthy board.

Every read is checked; a failure ends the run with an error, never a figure.

usage: python_bench.py --boardsim PATH --reads PATH [--library PATH]
                       [--package DIR] [--seconds S] [--summary-out PATH]
"""
from __future__ import annotations

import argparse
import ctypes
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

READY = re.compile(r"boardsim ready:((?: 127\.0\.0\.1:\d+)+)\n")
PORT_REGISTER = 2
BLOCK = 20
THREAD_COUNTS = (1, 2, 4, 8)


def start_boardsim(program: str, *options: str) -> Tuple["subprocess.Popen[str]", int]:
    process = subprocess.Popen([program, "--port", "0", "--boards", "1", *options], stdout=subprocess.PIPE,
                               text=True)
    assert process.stdout is not None
    line = process.stdout.readline()
    match = READY.fullmatch(line)
    if not match:
        process.kill()
        raise SystemExit(f"boardsim did not start: its first line was {line!r}")
    return process, int(match.group(1).rsplit(":", 1)[1])


def binding_against_c(board: Any, reads: Callable[[int, int, int], bool], seconds: float) -> Tuple[float, float]:
    """Seconds per read through the binding and from C."""
    read = board.read_register
    expected = read(PORT_REGISTER)
    timed: Dict[str, List[int]] = {"binding": [], "c": []}
    binding_first = True
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        for side in ("binding", "c") if binding_first else ("c", "binding"):
            start = time.perf_counter_ns()
            if side == "binding":
                for _ in range(BLOCK):
                    if read(PORT_REGISTER) != expected:
                        raise SystemExit("a read through the binding returned another value")
            elif not reads(board.link, PORT_REGISTER, BLOCK):
                raise SystemExit(f"a read from C failed (errno {ctypes.get_errno()})")
            timed[side].append(time.perf_counter_ns() - start)
        binding_first = not binding_first
    return (statistics.median(timed["binding"]) / BLOCK / 1e9, statistics.median(timed["c"]) / BLOCK / 1e9)


def aggregate_rate(boards: List[Any], seconds: float) -> float:
    """Reads per second of one thread per board, all reading at once."""
    start = threading.Barrier(len(boards))
    counts = [0] * len(boards)
    failures: List[str] = []

    def drive(index: int, board: Any) -> None:
        read = board.read_register
        expected = read(PORT_REGISTER)
        count = 0
        start.wait()
        end = time.perf_counter() + seconds
        try:
            while time.perf_counter() < end:
                if read(PORT_REGISTER) != expected:
                    failures.append(f"board {index}: a read returned another value")
                    return
                count += 1
        except Exception as error:
            failures.append(f"board {index}: {error}")
        counts[index] = count

    threads = [threading.Thread(target=drive, args=(index, board)) for index, board in enumerate(boards)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if failures:
        raise SystemExit("; ".join(failures))
    return sum(counts) / seconds


def beside_a_silent_board(healthy: Any, silent: Any, seconds: float) -> Tuple[float, float]:
    """Reads per second on the healthy board, and its longest read, while another thread waits on the silent one."""
    stop = threading.Event()
    waiting = threading.Event()

    def wait_on_silence() -> None:
        while not stop.is_set():
            waiting.set()
            try:
                silent.read_register(PORT_REGISTER)
            except Exception:  # the silent board's reads time out, as they should
                pass

    thread = threading.Thread(target=wait_on_silence)
    thread.start()
    waiting.wait()
    time.sleep(0.05)  # the silent call is now in its wait
    read = healthy.read_register
    expected = read(PORT_REGISTER)
    count = 0
    longest = 0
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        start = time.perf_counter_ns()
        if read(PORT_REGISTER) != expected:
            raise SystemExit("a read on the healthy board returned another value")
        longest = max(longest, time.perf_counter_ns() - start)
        count += 1
    stop.set()
    thread.join()
    return count / seconds, longest / 1e9


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boardsim", required=True, help="the boardsim program")
    parser.add_argument("--reads", required=True, help="the C helper, bench/python_reads.c built")
    parser.add_argument("--library", help="the boardlink library (default: BOARDLINK_LIBRARY, or the package's)")
    parser.add_argument("--package",
                        default=str(Path(__file__).resolve().parents[1] / "build" / "bench" / "python" / "package"),
                        help="the folder that holds the boardlink package as built (default: build/bench's)")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of each measurement (default 1)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the thread counts (default 5)")
    parser.add_argument("--summary-out", help="also write the summary here")
    options = parser.parse_args()

    if options.library:
        os.environ["BOARDLINK_LIBRARY"] = options.library
    sys.path.insert(0, options.package)
    import boardlink  # noqa: E402 (from --package)

    # The helper's own reference to the library binds to the one that the
    # binding has loaded (by its name), so both drive the same links.
    print(f"library: {boardlink.library_path()}", file=sys.stderr)
    reads = ctypes.CDLL(options.reads, use_errno=True).readRegisterTimes
    reads.restype = ctypes.c_bool
    reads.argtypes = (ctypes.c_uint16, ctypes.c_uint16, ctypes.c_int32)

    processes = []
    try:
        ports = []
        for _ in range(max(THREAD_COUNTS)):
            process, port = start_boardsim(options.boardsim)
            processes.append(process)
            ports.append(port)
        process, silent_port = start_boardsim(options.boardsim, "--fault", "silent")
        processes.append(process)
        boards = [boardlink.connect("127.0.0.1", port) for port in ports]
        for index, board in enumerate(boards):
            board.write_port_register(0x100 + index)

        binding, from_c = binding_against_c(boards[0], reads, options.seconds * 3)
        rates: Dict[int, List[float]] = {count: [] for count in THREAD_COUNTS}
        for _ in range(options.rounds):
            for count in THREAD_COUNTS:
                rates[count].append(aggregate_rate(boards[:count], options.seconds))
        rate = {count: statistics.median(values) for count, values in rates.items()}
        with boardlink.connect("127.0.0.1", silent_port) as silent:
            beside_silent, longest = beside_a_silent_board(boards[1], silent, max(options.seconds, 3.5))
        for board in boards:
            board.close()
    finally:
        for process in processes:
            process.send_signal(signal.SIGTERM)
            process.wait(10)

    lines = [
        "### The Python binding",
        "",
        "| measurement | figure |",
        "|---|---:|",
        f"| read through `Board.read_register` | {binding * 1e6:.2f} us |",
        f"| the same read from C, interleaved | {from_c * 1e6:.2f} us |",
        f"| binding / C | **{binding / from_c:.3f}** (goal <= 1.10) |",
    ]
    for count in THREAD_COUNTS:
        lines.append(f"| {count} thread(s), each on its own board | {rate[count]:.0f} reads/s, "
                     f"{rate[count] / rate[1]:.2f} x one thread |")
    lines.append(f"| one thread beside a thread waiting on a silent board | {beside_silent:.0f} reads/s, "
                 f"longest read {longest * 1e3:.2f} ms |")
    summary = "\n".join(lines) + "\n"
    print(summary, end="")
    if options.summary_out:
        Path(options.summary_out).write_text(summary)


if __name__ == "__main__":
    main()
