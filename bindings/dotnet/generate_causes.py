"""Writes FailureCauses.cs, the C# copy of the library's table of failure
causes (src/platform/failure_causes.h), at build time: each cause's name,
words, POSIX errno (Linux's, from Python's errno module) and Windows
Sockets code (from mingw-w64's headers, when they are installed).

usage: generate_causes.py FAILURE_CAUSES_H OUTPUT [WINDOWS_INCLUDE_DIR]
"""
from __future__ import annotations

import errno
import re
import sys
from pathlib import Path
from typing import Dict, Optional

ROW = re.compile(r'CAUSE\((\w+),\s*(E\w+),\s*(WSA\w+),\s*"([^"]*)"\)')
DEFINE = re.compile(r"^#define\s+(\w+)\s+(.+?)\s*$", re.M)


def windows_codes(include: Optional[Path]) -> Dict[str, str]:
    """#define NAME VALUE of winerror.h and winsock2.h, unexpanded."""
    found: Dict[str, str] = {}
    for header in ("winerror.h", "winsock2.h"):
        if include is not None and (include / header).is_file():
            found.update(DEFINE.findall((include / header).read_text(errors="replace")))
    return found


def evaluate(name: str, defines: Dict[str, str]) -> Optional[int]:
    # WSAEINVAL is (WSABASEERR + 22), WSA_NOT_ENOUGH_MEMORY (ERROR_NOT_ENOUGH_MEMORY), that __MSABI_LONG(8).
    text = defines.get(name)
    for _ in range(8):
        if text is None:
            return None
        text = re.sub(r"__MSABI_LONG\((\w+)\)", r"\1", re.sub(r"\b(\d+)L\b", r"\1", text))
        names = re.findall(r"\b[A-Z_][A-Z0-9_]*\b", text)
        if not names:
            break
        for inner in names:
            if inner not in defines:
                return None
            text = re.sub(rf"\b{inner}\b", f"({defines[inner]})", text)
    if text is None or not re.fullmatch(r"[\d\s()+]+", text):
        return None
    return int(eval(text))  # digits, parentheses and + only, checked above


def main() -> int:
    source, output = Path(sys.argv[1]), Path(sys.argv[2])
    defines = windows_codes(Path(sys.argv[3]) if len(sys.argv) > 3 else None)
    rows = ROW.findall(source.read_text())
    if not rows:
        print(f"{source}: no CAUSE rows", file=sys.stderr)
        return 1
    lines = []
    for name, posix, windows, words in rows:
        winsock = evaluate(windows, defines)
        lines.append(f'            new FailureCause(Cause.{name[0].upper() + name[1:]}, "{posix}", {getattr(errno, posix)}, '
                     f'"{windows}", {winsock if winsock is not None else -1}, "{words}"),')
    names = ",\n        ".join(name[0].upper() + name[1:] for name, *_ in rows)
    output.write_text(f"""// Generated from src/platform/failure_causes.h by generate_causes.py; do not edit.
namespace Boardlink
{{
    /// <summary>Why a call failed: the library's table of failure causes.</summary>
    public enum Cause
    {{
        Unknown,
        {names}
    }}

    public static partial class FailureCauses
    {{
        static readonly FailureCause[] Table =
        {{
{chr(10).join(lines)}
        }};
    }}
}}
""")
    return 0


if __name__ == "__main__":
    sys.exit(main())
