"""Builds a manual page from pages of docs/ with pandoc, so that the manual and the docs never differ.

Usage: manual_page.py PANDOC NAME SECTION VERSION OUTPUT INPUT...

OUTPUT is the roff page; OUTPUT.gz beside it is the same page compressed,
as Debian installs manual pages. The first INPUT is the page proper: its
title is dropped (the manual's header names it) and its sections become the
manual's. Each further INPUT adds its own sections; INPUT may be FILE or
FILE#HEADING, which takes that one section of FILE.
"""
import gzip
import re
import subprocess
import sys
from pathlib import Path

HEADING = re.compile(r"^(#+)\s+(.*)$")
# Links between pages of docs/ mean nothing in a manual: their text stays.
PAGE_LINK = re.compile(r"\[([^\]]+)\]\((?!https?:)[^)]*\)")
TABLE_FORMAT = re.compile(r"^lw\([0-9.]+n\)( lw\([0-9.]+n\))*\.$", re.MULTILINE)
COLUMN_WIDTH = re.compile(r"lw\(([0-9.]+)n\)")
# pandoc sizes tables to 70 ens; an 80-column terminal leaves a page 64 beside
# its indent, less the gaps of 3 ens between columns.
PAGE_WIDTH = 64
COLUMN_GAP = 3


def headings_outside_code(lines):
    """Yields (index, level, text) of each heading that is not inside a fenced code block."""
    fenced = False
    for index, line in enumerate(lines):
        if line.startswith("```"):
            fenced = not fenced
            continue
        match = None if fenced else HEADING.match(line)
        if match:
            yield index, len(match.group(1)), match.group(2)


def section_of(lines, wanted):
    headings = list(headings_outside_code(lines))
    for position, (index, level, text) in enumerate(headings):
        if text == wanted:
            end = next((other for other, other_level, _ in headings[position + 1:] if other_level <= level), len(lines))
            return ["# " + text] + lines[index + 1:end]
    raise SystemExit(f"manual_page.py: no section '{wanted}'")


def shifted(lines, by):
    result = list(lines)
    for index, level, text in headings_outside_code(lines):
        result[index] = "#" * max(1, level + by) + " " + text
    return result


def main_heading_in_capitals(lines):
    """Level-1 headings become the manual's sections, in capitals; a family's list of functions after ': ' goes."""
    result = list(lines)
    for index, level, text in headings_outside_code(lines):
        if level == 1:
            result[index] = "# " + text.split(": ")[0].upper()
    return result


def fitted_tables(roff):
    """Narrows each table's columns in proportion until the table fits an 80-column terminal."""
    def fit(format_line):
        widths = [float(width) for width in COLUMN_WIDTH.findall(format_line.group(0))]
        room = PAGE_WIDTH - COLUMN_GAP * (len(widths) - 1)
        scale = min(1.0, room / sum(widths))
        return " ".join(f"lw({width * scale:.1f}n)" for width in widths) + "."
    return TABLE_FORMAT.sub(fit, roff)


def source_text(inputs):
    parts = []
    for position, name in enumerate(inputs):
        path, _, wanted = name.partition("#")
        lines = Path(path).read_text(encoding="utf-8").splitlines()
        if wanted:
            lines = section_of(lines, wanted)
        elif position == 0:
            lines = shifted(lines[1:], -1)
        parts.append("\n".join(main_heading_in_capitals(lines)))
    return PAGE_LINK.sub(r"\1", "\n\n".join(parts)) + "\n"


def main():
    pandoc, name, section, version, output, *inputs = sys.argv[1:]
    roff = subprocess.run([pandoc, "--from", "markdown-smart", "--to", "man", "--standalone",
                           "--metadata", f"title={name.upper()}", "--metadata", f"section={section}",
                           "--metadata", f"footer=boardlink {version}", "--metadata", "header=boardlink manual"],
                          input=source_text(inputs), capture_output=True, text=True, check=True).stdout
    roff = fitted_tables(roff)
    Path(output).write_text(roff, encoding="utf-8")
    with open(output + ".gz", "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as packed:
        packed.write(roff.encode("utf-8"))


if __name__ == "__main__":
    main()
