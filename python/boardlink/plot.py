"""Draws a log that ``boardctl monitor --csv`` wrote: python3 -m boardlink.plot LOG.csv -o PLOT.png

Three panels share the time axis: the module supply voltage VCC, its current
and the temperature, one line per board, each board a colour of its own; with
--every-reading the voltage and current panels show VCCTX, VCCRX and VCC1 too,
told apart by line style. Needs matplotlib (Debian: python3-matplotlib); the
rest of the package does not.
"""
from __future__ import annotations

import argparse
import csv
import sys
from collections import OrderedDict
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

#: The header line of a log of boardctl monitor --csv.
COLUMNS = ("time", "board", "name", "VCC", "VCCTX", "VCCRX", "VCC1", "Current_sens", "Current_sens_VCCTX",
           "Current_sens_VCCRX", "Current_sens_VCC1", "Temperature")
#: The panels, top to bottom: (readings, the first alone by default; what they are; unit).
PANELS: Tuple[Tuple[Tuple[str, ...], str, str], ...] = (
    (("VCC", "VCCTX", "VCCRX", "VCC1"), "supply voltages", "V"),
    (("Current_sens", "Current_sens_VCCTX", "Current_sens_VCCRX", "Current_sens_VCC1"), "supply currents",
     "raw; boardsim: mA"),
    (("Temperature",), "temperature", "raw; boardsim: °C"),
)
#: How the legends name the readings: as boardctl monitor's columns do.
SHORT_NAMES = {"Current_sens": "I_sens", "Current_sens_VCCTX": "I_VCCTX", "Current_sens_VCCRX": "I_VCCRX",
               "Current_sens_VCC1": "I_VCC1"}
LINE_STYLES = ("-", "--", ":", "-.")
#: Past this many boards the legend would crowd the plot: the title counts them instead.
MOST_BOARDS_IN_LEGEND = 16
BOARDS_PER_LEGEND_ROW = 4
#: Inches at DPI dots each: 1000 × 800 pixels.
FIGURE_INCHES = (10.0, 8.0)
DPI = 100


class LogError(Exception):
    """The log cannot be drawn: it cannot be read, is not a log of boardctl monitor --csv, or holds no readings."""


@dataclass
class BoardSeries:
    """One board's rows of the log, in time order."""

    label: str
    times: List[datetime] = field(default_factory=list)
    values: Dict[str, List[float]] = field(default_factory=lambda: {name: [] for name in COLUMNS[3:]})


def _time(text: str, line: int) -> datetime:
    try:
        return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    except ValueError:
        raise LogError(f"line {line}: time {text!r} is not like 2026-12-23T20:51:03.123Z") from None


def read_log(path: Path) -> "OrderedDict[str, BoardSeries]":
    """Each board's series, in the order the boards first appear."""
    try:
        with open(path, newline="", encoding="utf-8") as file:
            rows = list(csv.reader(file))
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise LogError(f"cannot read {path}: {error}") from None
    if not rows or tuple(rows[0]) != COLUMNS:
        raise LogError(f"{path} is not a log of boardctl monitor --csv: its first line must be {','.join(COLUMNS)}")
    boards: "OrderedDict[str, BoardSeries]" = OrderedDict()
    for line, row in enumerate(rows[1:], start=2):
        if len(row) != len(COLUMNS):
            raise LogError(f"line {line}: {len(row)} fields, not {len(COLUMNS)}")
        time, board, name = row[:3]
        series = boards.setdefault(board, BoardSeries(f"{name} ({board})" if name else board))
        series.times.append(_time(time, line))
        for column, text in zip(COLUMNS[3:], row[3:]):
            try:
                series.values[column].append(float(text))
            except ValueError:
                raise LogError(f"line {line}: {column} {text!r} is not a number") from None
    if not boards:
        raise LogError(f"{path} holds no readings")
    return boards


def draw(boards: "OrderedDict[str, BoardSeries]", output: Path, title: str, every_reading: bool = False) -> None:
    """Writes the plot to output, in the format its suffix names (.png, .svg, .pdf)."""
    # Debian's matplotlib has no type hints.
    import matplotlib  # type: ignore[import]

    matplotlib.use("Agg")  # no display: files only
    import matplotlib.dates as dates  # type: ignore[import]
    import matplotlib.pyplot as pyplot  # type: ignore[import]
    from matplotlib.lines import Line2D  # type: ignore[import]

    figure, axes = pyplot.subplots(len(PANELS), 1, sharex=True, figsize=FIGURE_INCHES, dpi=DPI)
    many = len(boards) > 10
    colours = pyplot.get_cmap("viridis" if many else "tab10")
    panels = [(readings if every_reading else readings[:1], what, unit) for readings, what, unit in PANELS]
    lines = []
    for index, series in enumerate(boards.values()):
        colour = colours(index / max(len(boards) - 1, 1) if many else index)
        for panel, (readings, _, _) in zip(axes, panels):
            for style, reading in zip(LINE_STYLES, readings):
                drawn = panel.plot(series.times, series.values[reading], style, color=colour, linewidth=1.2)
        lines.append(drawn[0])
    for panel, (readings, what, unit) in zip(axes, panels):
        name = what if len(readings) > 1 else readings[0]
        panel.set_ylabel(f"{name} ({unit})" if len(name) + len(unit) < 16 else f"{name}\n({unit})")
        panel.grid(True, alpha=0.3)
        if len(readings) > 1:
            styles = [Line2D([], [], color="grey", linestyle=style) for style in LINE_STYLES]
            panel.legend(styles, [SHORT_NAMES.get(name, name) for name in readings], loc="upper right",
                         fontsize="small", ncol=len(readings), framealpha=0.8)
    axes[-1].set_xlabel("time (UTC)")
    locator = dates.AutoDateLocator(tz=timezone.utc)
    axes[-1].xaxis.set_major_locator(locator)
    axes[-1].xaxis.set_major_formatter(dates.ConciseDateFormatter(locator, tz=timezone.utc))
    figure.align_ylabels(axes)
    legend_rows = 0
    if len(boards) <= MOST_BOARDS_IN_LEGEND:
        # The boards' colours below the panels, where they hide no line.
        legend_rows = -(-len(boards) // BOARDS_PER_LEGEND_ROW)
        figure.legend(lines, [series.label for series in boards.values()], loc="lower center",
                      ncol=min(len(boards), BOARDS_PER_LEGEND_ROW), fontsize="small", frameon=False)
        figure.suptitle(title)
    else:
        figure.suptitle(f"{title}: {len(boards)} boards")
    figure.tight_layout(rect=(0, 0.035 * legend_rows, 1, 1))
    figure.savefig(output)
    pyplot.close(figure)


def main(arguments: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m boardlink.plot",
                                     description="Draw a log that boardctl monitor --csv wrote.")
    parser.add_argument("log", metavar="LOG.csv", type=Path, help="the log")
    parser.add_argument("-o", "--output", metavar="PLOT.png", type=Path,
                        help="the picture to write, in the format its suffix names (default: LOG with .png)")
    parser.add_argument("--title", help="the plot's title (default: the log's file name)")
    parser.add_argument("--every-reading", action="store_true",
                        help="draw VCCTX, VCCRX and VCC1 and their currents too, besides VCC and its current")
    options = parser.parse_args(arguments)
    output = options.output or options.log.with_suffix(".png")
    try:
        boards = read_log(options.log)
    except LogError as error:
        print(f"boardlink.plot: {error}", file=sys.stderr)
        return 1
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("boardlink.plot: needs matplotlib (Debian: apt install python3-matplotlib)", file=sys.stderr)
        return 1
    try:
        draw(boards, output, options.title or options.log.name, options.every_reading)
    except (OSError, ValueError) as error:
        print(f"boardlink.plot: cannot write {output}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
