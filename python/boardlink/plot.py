"""Draws a log that ``boardctl monitor --csv`` wrote: python3 -m boardlink.plot LOG.csv -o PLOT.png

Three panels share the time axis: the module supply voltage VCC, its current
and the temperature. Up to 10 boards are drawn as lines, each board a colour
of its own, with a legend; with --every-reading the voltage and current
panels show VCCTX, VCCRX and VCC1 too, told apart by line style. A row of the
log whose board failed is a gap in its line with a mark at that time, never a
line across it. More than 10 boards make one heat map per reading instead: a
row per board, labelled with its name, time across, a colour bar with the
units, and failed rows in a colour of their own, so that a hot or dead slot
stands out; --boards NAME... draws the boards named as lines whatever their
number. A log of monitor --module --csv adds the module's panels below the
board's: its temperature and supply, and its TX bias, TX power and RX power
with a line style per lane (or a heat map per lane). Needs matplotlib (Debian: python3-matplotlib); the rest of the
package does not.
"""
from __future__ import annotations

import argparse
import csv
import math
import sys
from collections import OrderedDict
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from ._facts import MONITORS

#: The readings of a log, one column each: the library's monitors, in boardctl's order.
READINGS = tuple(monitor for monitor, _, _, _, _ in MONITORS)
#: The header line of a log of boardctl monitor --csv.
COLUMNS = ("time", "board", "name", *READINGS, "error")
#: The header of logs from before boardctl wrote a row for a failed board.
COLUMNS_WITHOUT_ERROR = COLUMNS[:-1]
_VOLTAGES = tuple(monitor for monitor, _, unit, _, _ in MONITORS if unit == "volts")
_CURRENTS = tuple(monitor for monitor, _, _, _, meaning in MONITORS if meaning.endswith("current sense"))
#: A log of monitor --module --csv has the module's columns, named so, between the readings and the error.
MODULE_PREFIX = "module_"
#: The module's columns that are text, not numbers.
MODULE_TEXT_COLUMNS = ("module_condition", "module_flags")
#: The module's quantities, as its columns name them (module_bias_2: lane 2), and the units monitor gives them in.
MODULE_UNITS = {"temperature": "°C", "supply": "V", "bias": "mA", "tx_power": "mW", "rx_power": "mW"}
#: The panels, top to bottom: (readings, the first alone by default; what they are; unit).
PANELS: Tuple[Tuple[Tuple[str, ...], str, str], ...] = (
    (_VOLTAGES, "supply voltages", "V"),
    (_CURRENTS, "supply currents", "raw; boardsim: mA"),
    (tuple(name for name in READINGS if name not in _VOLTAGES + _CURRENTS), "temperature", "raw; boardsim: °C"),
)
#: How the legends name the readings: as boardctl monitor's columns do.
SHORT_NAMES = {"Current_sens": "I_sens", "Current_sens_VCCTX": "I_VCCTX", "Current_sens_VCCRX": "I_VCCRX",
               "Current_sens_VCC1": "I_VCC1"}
LINE_STYLES = ("-", "--", ":", "-.")
#: Up to this many boards are lines; more are heat maps (unless --boards picks them).
MOST_BOARDS_AS_LINES = 10
#: Past this many boards the legend would crowd the plot: the title counts them instead.
MOST_BOARDS_IN_LEGEND = 16
BOARDS_PER_LEGEND_ROW = 4
#: Inches at DPI dots each: 1000 × 800 pixels.
FIGURE_INCHES = (10.0, 8.0)
DPI = 100
#: A heat map's height per board, and the least a panel has, in inches.
HEAT_ROW_INCHES = 0.1
HEAT_PANEL_INCHES = 2.2
#: The colour of a failed row in a heat map, and of a line's marks where its board failed.
FAILED_COLOUR = "#d62728"
HEAT_COLOURS = "viridis"


class LogError(Exception):
    """The log cannot be drawn: it cannot be read, is not a log of boardctl monitor --csv, or holds no readings."""


@dataclass
class BoardSeries:
    """One board's rows of the log, in time order; a failed row's readings are NaN."""

    label: str
    name: str = ""
    times: List[datetime] = field(default_factory=list)
    values: Dict[str, List[float]] = field(default_factory=lambda: {name: [] for name in READINGS})
    failed: List[bool] = field(default_factory=list)
    #: The module's numeric columns of the log, in its order (none for a log without --module).
    module_columns: List[str] = field(default_factory=list)


def _time(text: str, line: int) -> datetime:
    try:
        return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    except ValueError:
        raise LogError(f"line {line}: time {text!r} is not like 2026-12-23T20:51:03.123Z") from None


def _module_columns(header: Sequence[str], path: Path) -> List[str]:
    """The module's numeric columns of a header: none for a log without --module; LogError for no monitor log."""
    header = tuple(header)
    if header in (COLUMNS, COLUMNS_WITHOUT_ERROR):
        return []
    middle = header[12:-1]
    if header[:12] != COLUMNS[:12] or header[-1:] != ("error",) or not middle or \
            not all(name.startswith(MODULE_PREFIX) for name in middle):
        raise LogError(f"{path} is not a log of boardctl monitor --csv: its first line must be {','.join(COLUMNS)}, "
                       f"or with --module the module's columns before error")
    return [name for name in middle if name not in MODULE_TEXT_COLUMNS]


def _number(text: str, column: str, line: int, empty_is_nan: bool) -> float:
    if empty_is_nan and text == "":
        return math.nan  # a lane the module has not, or a module that gave no readings
    try:
        return float(text)
    except ValueError:
        raise LogError(f"line {line}: {column} {text!r} is not a number") from None


def read_log(path: Path) -> "OrderedDict[str, BoardSeries]":
    """Each board's series, in the order the boards first appear."""
    try:
        with open(path, newline="", encoding="utf-8") as file:
            rows = list(csv.reader(file))
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise LogError(f"cannot read {path}: {error}") from None
    if not rows:
        raise LogError(f"{path} is not a log of boardctl monitor --csv: its first line must be {','.join(COLUMNS)}")
    header = rows[0]
    module_columns = _module_columns(header, path)
    numeric = list(READINGS) + module_columns
    places = [header.index(column) for column in numeric]
    has_error = header[-1] == "error"
    fields = len(header)
    boards: "OrderedDict[str, BoardSeries]" = OrderedDict()
    for line, row in enumerate(rows[1:], start=2):
        if len(row) != fields:
            raise LogError(f"line {line}: {len(row)} fields, not {fields}")
        time, board, name = row[:3]
        series = boards.get(board)
        if series is None:
            series = boards[board] = BoardSeries(f"{name} ({board})" if name else board, name,
                                                 module_columns=module_columns)
            series.values.update({column: [] for column in module_columns})
        series.times.append(_time(time, line))
        failed = has_error and row[-1] != ""
        series.failed.append(failed)
        for column, place in zip(numeric, places):
            value = math.nan if failed else _number(row[place], column, line, column in module_columns)
            series.values[column].append(value)
    if not boards:
        raise LogError(f"{path} holds no readings")
    return boards


def pick_boards(boards: "OrderedDict[str, BoardSeries]", names: Sequence[str]) -> "OrderedDict[str, BoardSeries]":
    """The boards named, each by its name or its HOST:PORT, in the order named; LogError for one not in the log."""
    picked: "OrderedDict[str, BoardSeries]" = OrderedDict()
    for wanted in names:
        found = [board for board, series in boards.items() if wanted in (board, series.name)]
        if not found:
            raise LogError(f"--boards: {wanted!r} is neither a board nor a name of the log")
        for board in found:
            picked[board] = boards[board]
    return picked


@dataclass
class HeatMapPlace:
    """Where a heat map was drawn in the picture, in pixels from its top left: cell (board b, round r) has its
    centre at left + (r + 0.5) / rounds * width, top + (b + 0.5) / boards * height."""

    left: float
    top: float
    width: float
    height: float
    boards: int
    rounds: int


def _module_panels(boards: "OrderedDict[str, BoardSeries]") -> List[Tuple[Tuple[str, ...], str, str]]:
    """The module's panels: a quantity each, its lanes that hold a value in some row."""
    panels: "OrderedDict[str, List[str]]" = OrderedDict()
    columns = next(iter(boards.values())).module_columns
    for column in columns:
        if all(math.isnan(value) for series in boards.values() for value in series.values[column]):
            continue
        quantity = column[len(MODULE_PREFIX):].rstrip("0123456789").rstrip("_")
        panels.setdefault(quantity, []).append(column)
    return [(tuple(names), f"module {quantity.replace('_', ' ')}", MODULE_UNITS.get(quantity, "?"))
            for quantity, names in panels.items()]


def _panels(boards: "OrderedDict[str, BoardSeries]", every_reading: bool) -> List[Tuple[Tuple[str, ...], str, str]]:
    board = [(readings if every_reading else readings[:1], what, unit) for readings, what, unit in PANELS]
    return board + _module_panels(boards)


def _short_name(reading: str) -> str:
    """How legends and heat maps name a reading: I_sens for Current_sens, lane 2 for module_bias_2."""
    if reading.startswith(MODULE_PREFIX) and reading[-1].isdigit():
        return f"lane {reading.rsplit('_', 1)[1]}"
    if reading.startswith(MODULE_PREFIX):
        return "module " + reading[len(MODULE_PREFIX):].replace("_", " ")
    return SHORT_NAMES.get(reading, reading)


def _label(name: str, unit: str) -> str:
    return f"{name} ({unit})" if len(name) + len(unit) < 16 else f"{name}\n({unit})"


def _time_axis(axes: object) -> None:
    # Debian's matplotlib has no type hints.
    import matplotlib.dates as dates  # type: ignore[import]

    locator = dates.AutoDateLocator(tz=timezone.utc)
    axes.xaxis.set_major_locator(locator)  # type: ignore[attr-defined]
    axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator, tz=timezone.utc))  # type: ignore[attr-defined]
    axes.set_xlabel("time (UTC)")  # type: ignore[attr-defined]


def _draw_lines(pyplot: object, boards: "OrderedDict[str, BoardSeries]", title: str, every_reading: bool) -> object:
    from matplotlib.lines import Line2D  # type: ignore[import]
    from matplotlib.transforms import blended_transform_factory  # type: ignore[import]

    panels = _panels(boards, every_reading)
    # The module's panels make the picture taller, each as tall as the board's.
    inches = (FIGURE_INCHES[0], FIGURE_INCHES[1] * len(panels) / len(PANELS))
    figure, axes = pyplot.subplots(len(panels), 1, sharex=True, figsize=inches, dpi=DPI)  # type: ignore
    many = len(boards) > MOST_BOARDS_AS_LINES
    colours = pyplot.get_cmap("viridis" if many else "tab10")  # type: ignore[attr-defined]
    lines = []
    for index, series in enumerate(boards.values()):
        colour = colours(index / max(len(boards) - 1, 1) if many else index)
        failed_times = [time for time, failed in zip(series.times, series.failed) if failed]
        first = None
        for panel, (readings, _, _) in zip(axes, panels):
            for style, reading in zip(LINE_STYLES, readings):
                # A failed row is NaN: the line stops there and goes on after it.
                drawn = panel.plot(series.times, series.values[reading], style, color=colour, linewidth=1.2)
                first = first or drawn[0]  # the legend's line: the first panel's solid one
            if failed_times:
                # The mark stands at the foot of the panel, at the time the board failed.
                foot = blended_transform_factory(panel.transData, panel.transAxes)
                panel.plot(failed_times, [0.04] * len(failed_times), "x", color=colour, markersize=6,
                           markeredgewidth=1.5, transform=foot, clip_on=False)
        lines.append(first)
    for panel, (readings, what, unit) in zip(axes, panels):
        panel.set_ylabel(_label(what if len(readings) > 1 or readings[0].startswith(MODULE_PREFIX) else readings[0],
                                unit))
        panel.grid(True, alpha=0.3)
        if len(readings) > 1:
            styles = [Line2D([], [], color="grey", linestyle=style) for style in LINE_STYLES]
            panel.legend(styles, [_short_name(name) for name in readings], loc="upper right",
                         fontsize="small", ncol=len(readings), framealpha=0.8)
    _time_axis(axes[-1])
    figure.align_ylabels(axes)
    legend_rows = 0
    if len(boards) <= MOST_BOARDS_IN_LEGEND:
        # The boards' colours below the panels, where they hide no line.
        legend_rows = -(-len(boards) // BOARDS_PER_LEGEND_ROW)
        handles = lines + ([Line2D([], [], color="grey", marker="x", linestyle="")]
                           if any(any(series.failed) for series in boards.values()) else [])
        labels = [series.label for series in boards.values()] + (["failed"] if len(handles) > len(lines) else [])
        figure.legend(handles, labels, loc="lower center", ncol=min(len(handles), BOARDS_PER_LEGEND_ROW),
                      fontsize="small", frameon=False)
        figure.suptitle(title)
    else:
        figure.suptitle(f"{title}: {len(boards)} boards")
    figure.tight_layout(rect=(0, 0.035 * legend_rows * len(PANELS) / len(panels), 1, 1))
    return figure


def _draw_heat_maps(pyplot: object, boards: "OrderedDict[str, BoardSeries]", title: str,
                    every_reading: bool) -> Tuple[object, List[Tuple[str, object]]]:
    import matplotlib.dates as dates
    import numpy
    from matplotlib.colors import ListedColormap  # type: ignore[import]
    from matplotlib.patches import Patch  # type: ignore[import]

    readings = [(reading, what, unit) for names, what, unit in _panels(boards, every_reading) for reading in names]
    series = list(boards.values())
    rounds = max(len(board.times) for board in series)
    # Round r spans the time between the rounds around it; its time is the first board's that has it.
    times = [next(board.times[r] for board in series if len(board.times) > r) for r in range(rounds)]
    step = (times[-1] - times[0]) / (rounds - 1) if rounds > 1 else timedelta(seconds=1)
    left, right = dates.date2num(times[0] - step / 2), dates.date2num(times[-1] + step / 2)
    panel_inches = max(HEAT_PANEL_INCHES, HEAT_ROW_INCHES * len(series))
    figure, axes = pyplot.subplots(len(readings), 1, sharex=True, squeeze=False,  # type: ignore[attr-defined]
                                   figsize=(FIGURE_INCHES[0], 0.8 + panel_inches * len(readings)), dpi=DPI)
    failed = numpy.zeros((len(series), rounds), dtype=bool)
    for b, board in enumerate(series):
        failed[b, :len(board.failed)] = board.failed
    drawn: List[Tuple[str, object]] = []
    for panel, (reading, what, unit) in zip(axes[:, 0], readings):
        values = numpy.full((len(series), rounds), numpy.nan)
        for b, board in enumerate(series):
            values[b, :len(board.times)] = board.values[reading]
        extent = (left, right, len(series) - 0.5, -0.5)
        known = numpy.ma.masked_invalid(values)  # type: ignore[no-untyped-call]
        image = panel.imshow(known, aspect="auto", interpolation="nearest", cmap=HEAT_COLOURS, extent=extent)
        failed_cells = numpy.ma.masked_where(~failed, numpy.ones_like(values))  # type: ignore[no-untyped-call]
        panel.imshow(failed_cells, aspect="auto", interpolation="nearest", cmap=ListedColormap([FAILED_COLOUR]),
                     extent=extent)
        bar = figure.colorbar(image, ax=panel, pad=0.01)
        shown = f"{what}, {_short_name(reading)}" if reading[-1].isdigit() and reading.startswith(MODULE_PREFIX) \
            else _short_name(reading)
        bar.set_label(_label(shown, unit))
        panel.set_yticks(range(len(series)))
        panel.set_yticklabels([board.name or label for board, label in zip(series, boards)],
                              fontsize=6 if len(series) > 24 else "small")
        panel.set_title(shown, fontsize="medium", loc="left")
        drawn.append((reading, panel))
    _time_axis(axes[-1, 0])
    figure.legend([Patch(color=FAILED_COLOUR)], ["failed"], loc="upper right", fontsize="small", frameon=False)
    figure.suptitle(f"{title}: {len(series)} boards")
    figure.tight_layout()
    return figure, drawn


def draw(boards: "OrderedDict[str, BoardSeries]", output: Path, title: str, every_reading: bool = False,
         as_lines: Optional[bool] = None) -> Dict[str, HeatMapPlace]:
    """Writes the plot to output, in the format its suffix names (.png, .svg, .pdf).

    as_lines: lines or heat maps; by default lines for up to 10 boards. Returns
    where each heat map went (none for lines), for those who check the picture.
    """
    import matplotlib

    matplotlib.use("Agg")  # no display: files only
    import matplotlib.pyplot as pyplot  # type: ignore[import]

    lines = len(boards) <= MOST_BOARDS_AS_LINES if as_lines is None else as_lines
    places: Dict[str, HeatMapPlace] = {}
    if lines:
        figure = _draw_lines(pyplot, boards, title, every_reading)
        figure.savefig(output)  # type: ignore[attr-defined]
    else:
        figure, drawn = _draw_heat_maps(pyplot, boards, title, every_reading)
        figure.savefig(output)  # type: ignore[attr-defined]
        height = figure.bbox.height  # type: ignore[attr-defined]
        rounds = max(len(series.times) for series in boards.values())
        for reading, panel in drawn:
            box = panel.get_window_extent()  # type: ignore[attr-defined]
            places[reading] = HeatMapPlace(box.x0, height - box.y1, box.width, box.height, len(boards), rounds)
    pyplot.close(figure)
    return places


def main(arguments: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m boardlink.plot",
                                     description="Draw a log that boardctl monitor --csv wrote.")
    parser.add_argument("log", metavar="LOG.csv", type=Path, help="the log")
    parser.add_argument("-o", "--output", metavar="PLOT.png", type=Path,
                        help="the picture to write, in the format its suffix names (default: LOG with .png)")
    parser.add_argument("--title", help="the plot's title (default: the log's file name)")
    parser.add_argument("--every-reading", action="store_true",
                        help="draw VCCTX, VCCRX and VCC1 and their currents too, besides VCC and its current")
    parser.add_argument("--boards", nargs="+", metavar="NAME",
                        help="draw only these boards (names or HOST:PORT), as lines whatever their number")
    options = parser.parse_args(arguments)
    output = options.output or options.log.with_suffix(".png")
    try:
        boards = read_log(options.log)
        if options.boards:
            boards = pick_boards(boards, options.boards)
    except LogError as error:
        print(f"boardlink.plot: {error}", file=sys.stderr)
        return 1
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("boardlink.plot: needs matplotlib (Debian: apt install python3-matplotlib)", file=sys.stderr)
        return 1
    try:
        draw(boards, output, options.title or options.log.name, options.every_reading,
             as_lines=True if options.boards else None)
    except (OSError, ValueError) as error:
        print(f"boardlink.plot: cannot write {output}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
