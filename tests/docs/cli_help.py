"""What a program's --help lists: its options and subcommands, and those of each subcommand in turn."""
from __future__ import annotations

import os
import subprocess
from typing import Dict, List, Tuple

Command = Tuple[str, ...]


def required_environment(name: str) -> str:
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run these tests through ctest")
    return value


def listed(help_text: str) -> Tuple[List[str], List[str]]:
    """The options (every spelling, -h and --help alike) and the subcommands that one --help text lists."""
    options: List[str] = []
    subcommands: List[str] = []
    section = ""
    for line in help_text.splitlines():
        if line and not line[0].isspace() and line.endswith(":"):
            section = line[:-1]
        elif section == "Options" and line.startswith("  -"):
            options += line.split()[0].split(",")
        elif section == "Subcommands" and line.startswith("  ") and not line.startswith("   "):
            subcommands.append(line.split()[0])
    return options, subcommands


def every_command(program: str) -> Dict[Command, Tuple[List[str], List[str]]]:
    """Each command of the program, from () for the program itself, with what its --help lists."""
    found: Dict[Command, Tuple[List[str], List[str]]] = {}
    waiting: List[Command] = [()]
    while waiting:
        command = waiting.pop()
        text = subprocess.run([program, *command, "--help"], capture_output=True, text=True, check=True,
                              timeout=30).stdout
        found[command] = listed(text)
        waiting += [command + (name,) for name in found[command][1]]
    return found
