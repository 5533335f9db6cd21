"""Module qualification: a plan of supply, margin and noise steps (docs/qualify-plan.toml).

``run(plan, fleet)`` runs a plan over a fleet's boards with ``boardctl qualify``
(which holds the plan's rules, so that both judge alike) and returns the
results as objects. ``python3 -m boardlink.qualify --html REPORT.html RESULTS.json``
writes the HTML report of a run's JSON document (``boardctl qualify --json``):
a section per module with its identification, a verdict table, its readings
through the steps against its thresholds, and its power-up current; the
images embedded, so the page needs no network. The report needs matplotlib
(Debian: python3-matplotlib); ``run`` does not.
"""
from __future__ import annotations

import argparse
import base64
import html
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterable, List, Optional, Sequence, Union

PathLike = Union[str, "os.PathLike[str]"]

#: The module's quantities as the JSON document names them, with their units.
QUANTITIES = (("temperature", "°C"), ("supply", "V"), ("bias", "mA"), ("tx-power", "mW"), ("rx-power", "mW"))


@dataclass
class StepResult:
    """One board's step: its verdict ("pass", "fail", "error", "interrupted"), what failed, its samples."""
    name: str
    verdict: str
    failures: List[str]
    seconds: float
    samples: List[Dict[str, Any]] = field(default_factory=list)
    #: A power-up step's supply current: (ms since switch-on, mA).
    profile: List[List[float]] = field(default_factory=list)

    @property
    def passed(self) -> bool:
        return self.verdict == "pass"


@dataclass
class BoardResult:
    """One board's run: its module's identification and its steps in the plan's order."""
    board: str
    name: str
    module: Dict[str, Any]
    passed: bool
    steps: List[StepResult]
    end_failure: str = ""

    def step(self, name: str) -> StepResult:
        return next(step for step in self.steps if step.name == name)


@dataclass
class Results:
    plan: Dict[str, Any]
    boards: List[BoardResult]
    #: boardctl's exit status: 0 every board passed, 1 some did not, 130 or 143 interrupted.
    status: int = 0

    @property
    def passed(self) -> bool:
        return all(board.passed for board in self.boards)


def results_of(document: Dict[str, Any], status: int = 0) -> Results:
    """The objects of a JSON document that boardctl qualify --json wrote."""
    boards = [BoardResult(board=entry["board"], name=entry.get("name", ""), module=entry["module"],
                          passed=entry["passed"], end_failure=entry.get("end-failure", ""),
                          steps=[StepResult(name=s["name"], verdict=s["verdict"], failures=s["failures"],
                                            seconds=s["seconds"], samples=s["samples"], profile=s["profile"])
                                 for s in entry["steps"]])
              for entry in document["boards"]]
    return Results(plan=document["plan"], boards=boards, status=status)


def _boardctl(given: Optional[str]) -> str:
    found = given or os.environ.get("BOARDLINK_BOARDCTL") or shutil.which("boardctl")
    if not found:
        raise FileNotFoundError("boardctl not found: give boardctl=PATH or set BOARDLINK_BOARDCTL")
    return found


def _boards_file_lines(fleet: Union[Iterable[Any], Any]) -> List[str]:
    """Each board of the fleet as a line of a boards file, so that its NAME and own time limit reach boardctl."""
    from ._fleet import _named  # the package's one reader of board names
    members = getattr(fleet, "_members", None)
    entries = [member.entry for member in members.values()] if members is not None else list(_named(fleet).values())
    lines = []
    for entry in entries:
        if entry.name is not None and (not entry.name or any(c in entry.name for c in " \t\r\n#")):
            raise ValueError(f"name {entry.name!r} cannot be written to a boards file (a blank or # in it)")
        words = [entry.address] + ([] if entry.name is None else [entry.name]) + \
            ([] if entry.timeout_ms is None else [f"timeout={entry.timeout_ms}"])
        lines.append(" ".join(words))
    return lines


def _finish(process: "subprocess.Popen[str]", timeout: Optional[float]) -> str:
    """boardctl's standard error once it ends. On a time-out or Ctrl-C it is stopped as a signal stops
    it, which puts every supply back, and waited for before the exception goes on."""
    try:
        return process.communicate(timeout=timeout)[1]
    except BaseException as error:
        # Killing it (as subprocess.run does) would leave the modules powered and the noise on.
        process.send_signal(signal.SIGINT if isinstance(error, KeyboardInterrupt) else signal.SIGTERM)
        process.communicate()
        raise


def run(plan: PathLike, fleet: Union[Iterable[Any], Any], *, boardctl: Optional[str] = None,
        timeout: Optional[float] = None) -> Results:
    """Runs the plan file over the fleet's boards and returns the results.

    fleet: a Fleet, or boards as connect_many() takes them ("HOST:PORT"
    texts and ranges, (host, port) pairs, a boards file's entries, a dict
    of names to boards); boardctl is given their names and time limits
    too. boardctl connects to
    each board itself: a board that takes one connection at a time must
    not be held by the fleet meanwhile. A plan that boardctl refuses raises
    ValueError with its message. After `timeout` seconds, or on Ctrl-C,
    boardctl is stopped as a signal stops it (every supply put back) and
    subprocess.TimeoutExpired or KeyboardInterrupt raised.
    """
    lines = _boards_file_lines(fleet)
    if not lines:
        raise ValueError("no boards to qualify")
    with tempfile.TemporaryDirectory(prefix="boardlink-qualify-") as folder:
        report, boards_file = Path(folder) / "results.json", Path(folder) / "boards.txt"
        boards_file.write_text("\n".join(lines) + "\n", encoding="utf-8")
        # A session of its own: Ctrl-C reaches Python alone, which passes boardctl exactly one signal.
        process = subprocess.Popen([_boardctl(boardctl), "--boards-file", str(boards_file), "qualify", "--plan",
                                    os.fspath(plan), "--json", str(report)], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        errors = _finish(process, timeout)
        if process.returncode == 2 or not report.exists():
            raise ValueError(errors.strip() or f"boardctl qualify failed with status {process.returncode}")
        return results_of(json.loads(report.read_text()), process.returncode)


def _image(figure: Any) -> str:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=80)
    import matplotlib.pyplot as pyplot  # type: ignore[import]
    pyplot.close(figure)
    return "data:image/png;base64," + base64.b64encode(buffer.getvalue()).decode("ascii")


def _readings_figure(board: BoardResult) -> Any:
    """A panel per quantity: each reading of each sample through the steps, its thresholds dashed."""
    import matplotlib.pyplot as pyplot
    figure, axes = pyplot.subplots(len(QUANTITIES), 1, figsize=(9, 9), sharex=True)
    samples = [(step.name, sample) for step in board.steps for sample in step.samples]
    for axis, (quantity, unit) in zip(axes, QUANTITIES):
        series: Dict[int, List[Optional[float]]] = {}
        thresholds: Optional[List[float]] = None
        for index, (_, sample) in enumerate(samples):
            for reading in sample.get("module", []):
                if reading["quantity"] != quantity:
                    continue
                series.setdefault(reading["lane"], [None] * len(samples))[index] = reading["value"]
                thresholds = reading.get("thresholds", thresholds)
        for lane, values in sorted(series.items()):
            axis.plot(range(len(samples)), [float("nan") if v is None else v for v in values], marker=".",
                      label=f"lane {lane}" if lane else quantity)
        if thresholds:
            for level, style, colour in zip(thresholds, ("--", "--", ":", ":"), ("red", "red", "orange", "orange")):
                axis.axhline(level, linestyle=style, color=colour, linewidth=1)
        axis.set_ylabel(f"{quantity} ({unit})")
    _mark_steps(axes, samples)
    figure.tight_layout()
    return figure


def _mark_steps(axes: Sequence[Any], samples: List[Any]) -> None:
    starts = [i for i, (name, _) in enumerate(samples) if i == 0 or samples[i - 1][0] != name]
    for axis in axes:
        for start in starts:
            axis.axvline(start - 0.5, color="grey", linewidth=0.5)
    for start in starts:
        axes[0].annotate(samples[start][0], (start - 0.4, 1.02), xycoords=("data", "axes fraction"), fontsize=8)
    axes[-1].set_xlabel("sample")


def _profile_figure(board: BoardResult) -> Optional[Any]:
    profiles = [step for step in board.steps if step.profile]
    if not profiles:
        return None
    import matplotlib.pyplot as pyplot
    figure, axis = pyplot.subplots(figsize=(9, 3))
    for step in profiles:
        axis.plot([point[0] for point in step.profile], [point[1] for point in step.profile], marker=".",
                  label=step.name)
    axis.set_xlabel("ms since the supply came on")
    axis.set_ylabel("supply current (mA)")
    axis.legend()
    figure.tight_layout()
    return figure


def _section(board: BoardResult) -> str:
    e = html.escape
    title = board.name or board.board
    identity = "".join(f"<tr><th>{e(str(k))}</th><td>{e(str(v))}</td></tr>" for k, v in board.module.items())
    rows = "".join(f"<tr class=\"{e(step.verdict)}\"><td>{e(step.name)}</td><td>{e(step.verdict)}</td>"
                   f"<td>{'<br>'.join(e(f) for f in step.failures)}</td></tr>" for step in board.steps)
    parts = [f"<section class=\"module\" id=\"{e(board.board)}\"><h2>{e(title)}: "
             f"{'passed' if board.passed else 'FAILED'}</h2>",
             f"<table class=\"identity\"><tr><th>board</th><td>{e(board.board)}</td></tr>{identity}</table>",
             f"<table class=\"verdicts\"><tr><th>step</th><th>verdict</th><th>failures</th></tr>{rows}</table>"]
    if board.end_failure:
        parts.append(f"<p class=\"fail\">{e(board.end_failure)}</p>")
    parts.append(f"<img alt=\"readings of {e(title)}\" src=\"{_image(_readings_figure(board))}\">")
    profile = _profile_figure(board)
    if profile is not None:
        parts.append(f"<img alt=\"power-up current of {e(title)}\" src=\"{_image(profile)}\">")
    parts.append("</section>")
    return "\n".join(parts)


STYLE = """body { font-family: sans-serif; margin: 2em; }
section.module { border-top: 2px solid #444; margin-top: 2em; page-break-before: always; }
table { border-collapse: collapse; margin: 1em 0; } td, th { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
tr.fail td, tr.error td, p.fail { background: #fdd; } tr.pass td { background: #dfd; } tr.interrupted td { background: #eee; }
img { display: block; max-width: 100%; }"""


def html_report(results: Results) -> str:
    """The HTML page of a run: a summary, then a section per module."""
    import matplotlib
    matplotlib.use("Agg")
    e = html.escape
    title = results.plan.get("name") or "module qualification"
    passed = sum(board.passed for board in results.boards)
    summary = "".join(f"<li><a href=\"#{e(b.board)}\">{e(b.name or b.board)}</a>: "
                      f"{'passed' if b.passed else 'FAILED'}</li>" for b in results.boards)
    sections = "\n".join(_section(board) for board in results.boards)
    return (f"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{e(title)}</title>"
            f"<style>{STYLE}</style></head><body><h1>{e(title)}</h1>"
            f"<p>{passed} of {len(results.boards)} modules passed.</p><ul>{summary}</ul>\n{sections}\n</body></html>\n")


def main(arguments: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m boardlink.qualify", description=__doc__.split("\n\n")[0])
    parser.add_argument("--html", required=True, help="the HTML report to write")
    parser.add_argument("results", help="the JSON document of boardctl qualify --json")
    options = parser.parse_args(arguments)
    try:
        results = results_of(json.loads(Path(options.results).read_text()))
    except (OSError, ValueError, KeyError) as error:
        print(f"boardlink.qualify: {options.results}: {error}", file=sys.stderr)
        return 1
    try:
        page = html_report(results)
    except ImportError as error:
        print(f"boardlink.qualify: the HTML report needs matplotlib ({error})", file=sys.stderr)
        return 1
    Path(options.html).write_text(page, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
