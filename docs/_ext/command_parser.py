"""The command's own parser, as the reference of the command shows it.

sphinx-argparse reads each help text as reStructuredText, where a `*` of a wildcard would start
emphasis; this hands it the parser of `crop-row-merge` with those characters escaped, every
option and text otherwise as the command defines them.
"""

from __future__ import annotations

import argparse
import re

from crop_row_merge.cli import argument_parser

MARKUP = re.compile(r"([*`|_\\])")


def escaped(text: str | None) -> str | None:
    return None if text is None else MARKUP.sub(r"\\\1", text)


def escape(parser: argparse.ArgumentParser) -> None:
    parser.description = escaped(parser.description)
    for action in parser._actions:
        if action.help not in (None, argparse.SUPPRESS):
            action.help = escaped(action.help)
        if isinstance(action, argparse._SubParsersAction):
            for choice in action._choices_actions:
                choice.help = escaped(choice.help)
            for subparser in action.choices.values():
                escape(subparser)


def parser() -> argparse.ArgumentParser:
    command = argument_parser()
    escape(command)
    return command
