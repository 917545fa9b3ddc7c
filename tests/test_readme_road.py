"""The README's road from a team's points to merged results runs as the README shows it: its
commands, one after the other, on the sample's points, then its Python block on the same points."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

from terminal import child_env

ROOT = pathlib.Path(__file__).resolve().parents[1]
HEADING = "## From a team's points to merged results\n"


def road() -> tuple[list[str], str]:
    """The commands of the README's road (the indented block) and its first Python block."""
    section = (ROOT / "README.md").read_text().split(HEADING, 1)[1].split("\n## ", 1)[0]
    commands = re.search(r"\n\n((?:    \S.*\n)+)", section)
    code = re.search(r"```python\n(.*?)```", section, re.S)
    assert commands and code, "the README's road has lost its commands or its Python block"
    return [line.split("  #", 1)[0].strip() for line in commands[1].splitlines()], code[1]


def test_the_readme_road_runs_as_shown(tmp_path):
    commands, code = road()
    bin_folder = pathlib.Path(sys.executable).parent
    env = child_env(NO_COLOR="1", PATH=f"{bin_folder}{os.pathsep}{os.environ.get('PATH', '')}")
    printed = []
    for command in commands:
        if command.startswith("crop-row-merge batch"):
            (tmp_path / "fields").mkdir()
            shutil.copytree(tmp_path / "field", tmp_path / "fields" / "north")
        command = command.replace(".venv/bin/python", sys.executable).replace("examples/", f"{ROOT}/examples/")
        done = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, (command, done.stderr)
        printed.append(done.stdout)
    assert "80,000 points in 80 crop rows" in printed[1] and "neighbour pairs: 70" in printed[1]
    assert "1 fields: 1 ok" in printed[-1]
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "field.png").stat().st_size > 0
