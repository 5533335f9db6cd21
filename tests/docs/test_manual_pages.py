"""The manual pages: each renders without a warning, and names everything that the program's --help lists."""
from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest
from cli_help import every_command, required_environment

MANUAL_DIR = Path(required_environment("BOARDLINK_MANUAL_DIR"))
PROGRAMS = {"boardctl": required_environment("BOARDCTL"), "boardsim": required_environment("BOARDSIM")}
HEADER = Path(__file__).resolve().parents[2] / "include" / "boardlink.h"
PAGES = ["boardctl.1", "boardsim.1", "libboardlink.3"]


def plain_text(page: str) -> str:
    """The page's roff source without its font changes and escaped hyphens, so that names read as typed."""
    roff = (MANUAL_DIR / page).read_text()
    return re.sub(r"\\f(\[[A-Z]*\]|[A-Z])", "", roff).replace("\\-", "-")


def mentions(text: str, name: str) -> bool:
    return re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", text) is not None


@pytest.mark.parametrize("page", PAGES)
def test_the_page_renders_without_warnings(page: str) -> None:
    environment = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    result = subprocess.run(["man", "--warnings", "-l", str(MANUAL_DIR / page)], env=environment,
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert "SYNOPSIS" in result.stdout and "DESCRIPTION" in result.stdout


@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_the_page_names_every_command_and_option_that_help_lists(program: str) -> None:
    text = plain_text(f"{program}.1")
    missing = []
    for command, (options, _) in every_command(PROGRAMS[program]).items():
        if command and not mentions(text, " ".join(command)):
            missing.append(" ".join(command))
        missing += [f"{' '.join(command)} {option}".strip() for option in options if not mentions(text, option)]
    assert missing == []


def test_the_library_page_names_every_function_of_the_header() -> None:
    functions = re.findall(r"^BOARDLINK_API \w+ (\w+)\(", HEADER.read_text(), re.MULTILINE)
    assert len(functions) == 29 + 1  # the interface and boardlink_set_time_limits
    text = plain_text("libboardlink.3")
    assert [name for name in functions if not mentions(text, name)] == []


@pytest.mark.parametrize("page", PAGES)
def test_the_page_names_a_file_only_where_it_is_installed(page: str) -> None:
    # A page of docs/ by its name alone, or "the README", means nothing to a
    # reader of an installed manual page: each file is named by its installed
    # path, in the documentation folder of the package that ships it.
    text = plain_text(page).replace("\\:", "")
    named = {name.rstrip(".,;:") for name in re.findall(r"[^\s()]*(?:\.md|\.toml|README)[^\s()]*", text)}
    wrong = [name for name in named if not re.fullmatch(r"/\S+/share/doc/(boardlink-tools|libboardlink-dev)/\S+\w", name)]
    assert wrong == []
