"""Builds a manual page from pages of docs/ with pandoc, so that the manual and the docs never differ.

Usage: manual_page.py [--shipped FILE=PATH]... PANDOC NAME SECTION VERSION OUTPUT INPUT...

OUTPUT is the roff page; OUTPUT.gz beside it is the same page compressed,
as Debian installs manual pages. The first INPUT is the page proper: its
title is dropped (the manual's header names it) and its sections become the
manual's. Each further INPUT adds its own sections; INPUT may be FILE or
FILE#HEADING, which takes that one section of FILE.

A manual page names only what is installed beside it. A link to a page of
the inputs keeps its text; a link to a FILE that the install ships at PATH
names PATH; any other link to a file of the tree stops the build. "The
README's table" becomes the section of README.md that the page includes.
"""
import argparse
import gzip
import os
import re
import subprocess
from pathlib import Path

HEADING = re.compile(r"^(#+)\s+(.*)$")
PAGE_LINK = re.compile(r"!?\[([^\]]+)\]\((?!https?:)([^)#]*)(#[^)]*)?\)")
README_TABLE = re.compile(r"the README's table(?: \"[^\"]*\")?")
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


def tables_on_one_page(roff):
    """Starts a table on a new page when fewer than 30 lines are left: tbl cannot break a cell's text
    block across pages, and warned where a longer text above moved the table of causes down."""
    return roff.replace("\n.TS\n", "\n.ne 30v\n.TS\n")


def breakable_paths(roff, paths):
    """Lets a line break after any slash of an installed path, which an 80-column page cannot always fit."""
    for path in sorted(paths, key=len, reverse=True):
        for written in {path, path.replace("-", "\\-")}:
            roff = roff.replace(written, written.replace("/", "/\\:"))
    return roff


def normalised(path):
    return os.path.normpath(path)


def with_links_resolved(text, path, sections, shipped):
    """Each link's text alone for a page of the inputs (its section's name where the text is the
    file's name), the installed path for a shipped file."""
    def resolve(link):
        words, target = link.group(1), link.group(2)
        if not target:
            return words
        file = normalised(os.path.join(os.path.dirname(path), target))
        if file in sections:
            return f"the section {sections[file]}" if words in (target, file) else words
        if file in shipped:
            return shipped[file] if words == os.path.basename(file) else f"{words} ({shipped[file]})"
        raise SystemExit(f"manual_page.py: {path} links to {file}, which the manual page neither includes "
                         "nor names where it is installed (--shipped)")
    return PAGE_LINK.sub(resolve, text)


def section_name(name):
    """The manual's section that an input becomes: its title, or the heading it takes."""
    path, _, wanted = name.partition("#")
    if not wanted:
        wanted = next(text for _, level, text in headings_outside_code(Path(path).read_text(encoding="utf-8").splitlines()))
    return wanted.split(": ")[0].upper()


def source_text(inputs, shipped):
    sections = {normalised(name.partition("#")[0]): section_name(name) for name in inputs}
    readme_sections = [name.partition("#")[2] for name in inputs if name.partition("#")[0] == "README.md"]
    parts = []
    for position, name in enumerate(inputs):
        path, _, wanted = name.partition("#")
        lines = Path(path).read_text(encoding="utf-8").splitlines()
        if wanted:
            lines = section_of(lines, wanted)
        elif position == 0:
            lines = shifted(lines[1:], -1)
        text = with_links_resolved("\n".join(main_heading_in_capitals(lines)), path, sections, shipped)
        if readme_sections:
            text = README_TABLE.sub(f"the section {readme_sections[0].upper()}", text)
        parts.append(text)
    return "\n\n".join(parts) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Builds a manual page from pages of docs/ with pandoc.")
    parser.add_argument("--shipped", action="append", default=[], metavar="FILE=PATH")
    for positional in ("pandoc", "name", "section", "version", "output"):
        parser.add_argument(positional)
    parser.add_argument("inputs", nargs="+")
    given = parser.parse_args()
    shipped = {normalised(file): place for file, _, place in (entry.partition("=") for entry in given.shipped)}
    roff = subprocess.run([given.pandoc, "--from", "markdown-smart", "--to", "man", "--standalone",
                           "--metadata", f"title={given.name.upper()}", "--metadata", f"section={given.section}",
                           "--metadata", f"footer=boardlink {given.version}", "--metadata", "header=boardlink manual"],
                          input=source_text(given.inputs, shipped), capture_output=True, text=True, check=True).stdout
    roff = tables_on_one_page(breakable_paths(fitted_tables(roff), shipped.values()))
    Path(given.output).write_text(roff, encoding="utf-8")
    with open(given.output + ".gz", "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as packed:
        packed.write(roff.encode("utf-8"))


if __name__ == "__main__":
    main()
