"""Tags the wheel for the platform of the shared library that it carries, when it carries one.

Everything else about the package is in pyproject.toml. The binding itself is
pure Python (ctypes), so a wheel without the library inside stays py3-none-any
and finds the library on the system; one with the library inside runs only
where that library does, and says so: py3-none-linux_x86_64, say.
"""
from pathlib import Path
from typing import Tuple

from setuptools import setup

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70.1 leaves it to the wheel package
    from wheel.bdist_wheel import bdist_wheel

LIBRARY_PATTERNS = ("libboardlink.so*", "libboardlink*.dylib", "boardlink.dll", "libboardlink_module.so*")


class WheelForTheLibrarysPlatform(bdist_wheel):
    def finalize_options(self) -> None:
        super().finalize_options()
        package = Path(__file__).resolve().parent / "boardlink"
        self.root_is_pure = not any(any(package.glob(pattern)) for pattern in LIBRARY_PATTERNS)

    def get_tag(self) -> Tuple[str, str, str]:
        python, abi, platform = super().get_tag()
        return (python, abi, platform) if self.root_is_pure else ("py3", "none", platform)


setup(cmdclass={"bdist_wheel": WheelForTheLibrarysPlatform})
