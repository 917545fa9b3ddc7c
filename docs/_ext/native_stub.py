"""The reference of `_native.merge_points_removing_overlap`, taken from its type stub.

The extension module's function carries no docstring of its own (its `__doc__` is None), so
its documentation lives in `_native-stubs/__init__.pyi`, beside the types that editors show.
When autodoc documents the function, this extension hands it the stub's docstring and
signature, and numpydoc formats them as any other function's.
"""

from __future__ import annotations

import ast
import pathlib

STUB = pathlib.Path(__file__).resolve().parents[2] / "_native-stubs" / "__init__.pyi"


def stub_functions() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(STUB.read_text(), str(STUB))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def documented(name: str) -> ast.FunctionDef | None:
    module, _, function = name.partition(".")
    return stub_functions().get(function) if module == "_native" else None


def docstring(app, what, name, obj, options, lines) -> None:
    node = documented(name)
    if node is not None and not lines:
        lines.extend((ast.get_docstring(node) or "").splitlines())


def signature(app, what, name, obj, options, signature, return_annotation):
    node = documented(name)
    if node is None:
        return None
    arguments = ", ".join(argument.arg for argument in node.args.args)
    return f"({arguments})", None


def setup(app):
    # Before numpydoc (priority 500), which formats the docstring it is handed.
    app.connect("autodoc-process-docstring", docstring, priority=100)
    app.connect("autodoc-process-signature", signature, priority=100)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
