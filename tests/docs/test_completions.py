"""The bash completions of boardctl and boardsim: what partial command lines complete to, and that they offer
everything that the programs' --help lists."""
from __future__ import annotations

import subprocess
from pathlib import Path
from typing import List

import pytest
from cli_help import every_command, required_environment

SOURCE_DIR = Path(__file__).resolve().parents[2]
SCRIPTS = {"boardctl": SOURCE_DIR / "tools" / "boardctl" / "completion.bash",
           "boardsim": SOURCE_DIR / "tools" / "boardsim" / "completion.bash"}
PROGRAMS = {"boardctl": required_environment("BOARDCTL"), "boardsim": required_environment("BOARDSIM")}
COMMANDS = ["reg", "port", "supply", "noise", "monitor", "metrics", "eeprom", "i2c", "module", "net", "qualify", "version"]


def completions(*words: str) -> List[str]:
    """What the completion of words[0] offers for the last of the words, as bash would ask for it."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              '"$(complete -p "$1" | sed -E "s/.*-F ([^ ]+).*/\\1/")"; printf "%s\\n" "${COMPREPLY[@]}"')
    result = subprocess.run(["bash", "-c", script, "bash", str(SCRIPTS[words[0]]), *words],
                            capture_output=True, text=True, check=True, timeout=30)
    return [line for line in result.stdout.splitlines() if line]


@pytest.mark.parametrize("words, expected", [
    (["boardctl", ""], COMMANDS),
    (["boardctl", "e"], ["eeprom"]),
    (["boardctl", "--json", "eeprom", "d"], ["dump"]),
    (["boardctl", "--board", "127.0.0.1", ":", "5000", "supply", "select", ""], ["0", "1", "2"]),
    (["boardctl", "supply", "set", ""], []),
    (["boardctl", "monitor", "--bank", "1"], ["1", "10", "11", "12", "13", "14", "15"]),
    (["boardctl", "monitor", "--bank", "=", ""], [str(bank) for bank in range(16)]),
    (["boardctl", "i2c", "write", "0xa0", "0", "--l"], ["--last-flag"]),
    (["boardctl", "i2c", "read", "--first-flag", ""], ["0", "1"]),
    (["boardctl", "module", ""], ["show", "diag", "dump", "power", "inventory"]),
    (["boardctl", "module", "dump", "--p"], ["--page"]),
    (["boardctl", "net", "set", "--ip", ""], []),
    (["boardctl", "--board", "127.0.0.1", ":", "40001-40008", "--jobs", "4", "metrics", "--s"], ["--scrape-timeout"]),
    (["boardsim", "--e"], ["--eeprom-dir"]),
    (["boardsim", "--fault", "s"], ["split=", "silent"]),
    (["boardsim", "--port", ""], []),
])
def test_a_partial_command_line_completes_to(words: List[str], expected: List[str]) -> None:
    assert completions(*words) == expected


def test_file_arguments_complete_to_files_and_the_eeprom_folder_to_folders(tmp_path: Path) -> None:
    (tmp_path / "image.bin").write_bytes(b"")
    (tmp_path / "images").mkdir()
    prefix = str(tmp_path / "im")
    both = [str(tmp_path / "image.bin"), str(tmp_path / "images")]
    assert sorted(completions("boardctl", "eeprom", "load", prefix)) == both
    assert sorted(completions("boardctl", "eeprom", "write", "0", "--file", prefix)) == both
    assert completions("boardctl", "eeprom", "load", "a.bin", prefix) == []
    assert completions("boardsim", "--eeprom-dir", prefix) == [str(tmp_path / "images")]


@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_every_command_and_option_that_help_lists_is_offered(program: str) -> None:
    missing = []
    for command, (options, subcommands) in every_command(PROGRAMS[program]).items():
        offered_options = completions(program, *command, "-")
        missing += [" ".join((*command, option)) for option in options if option not in offered_options]
        offered_commands = completions(program, *command, "")
        missing += [" ".join((*command, name)) for name in subcommands if name not in offered_commands]
    assert missing == []
