#!/usr/bin/env python3
"""Checks commands.json and writes the dispatcher's command table as a C++ header.

Usage: gen_command_table.py commands.json command_table.hpp

The header holds one constexpr CommandSpec per row (in the order of the file), the parameter,
provided-value and path-rule lists they point to, and find_command(), the exact name matcher:
one switch on the length in bytes, then a comparison against each name of that length.
Any fault in the file (an unknown type, a repeated name or key, a path rule naming no
argument, ...) stops the build with a message naming the row.
"""

import json
import re
import sys

NAME_RE = re.compile(r"^[a-z0-9_]+$")
KEY_RE = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
RECORD_RE = re.compile(r"^`([A-Za-z][A-Za-z0-9]*)`$")

SCALARS = {
    "text": "Text",
    "boolean": "Boolean",
    "number": "Number",
    "integer": "Integer",
    "count": "Count",
    "signed integer": "SignedInteger",
    "any JSON value": "Any",
    "object": "Object",
    "array of bytes": "Bytes",
}
STATES = {"AppState", "AppServices", "PerformanceState", "LlmPerformanceState"}
ACCESS = {"read": "Read", "write": "Write", "delete": "Delete", "name": "Name"}
ALLOW = {"chosen": "Chosen", "own": "Own", "chosen_or_own": "ChosenOrOwn", "body": "Body", "any": "Any"}
ROW_KEYS = {"name", "kind", "module", "params", "provided", "answer", "answer_body", "paths", "issues_path", "wired"}


class TableError(Exception):
    pass


def cxx_string(text):
    return json.dumps(text, ensure_ascii=True)


def parse_type(text, where):
    """Answers (type, element type, record name) for a type text of the table."""
    if text in SCALARS:
        return SCALARS[text], "None", ""
    m = RECORD_RE.match(text)
    if m:
        return "Record", "None", m.group(1)
    if text.startswith("array of "):
        inner = text[len("array of "):]
        if inner == "bytes":
            return "Bytes", "None", ""
        singular = {"texts": "text", "any JSON value": "any JSON value"}.get(inner, inner)
        element, _, record = parse_type(singular, where)
        if element in ("Bytes", "Array"):
            raise TableError(f"{where}: unsupported element type {inner!r}")
        return "Array", element, record
    raise TableError(f"{where}: unknown type {text!r}")


def check_row(row, index, seen):
    where = f"row {index}"
    if not isinstance(row, dict):
        raise TableError(f"{where}: not an object")
    unknown = set(row) - ROW_KEYS
    if unknown:
        raise TableError(f"{where}: unknown members {sorted(unknown)}")
    name = row.get("name")
    if not isinstance(name, str) or not NAME_RE.match(name) or not 8 <= len(name) <= 33:
        raise TableError(f"{where}: the name {name!r} is not snake_case ASCII of 8 to 33 bytes")
    where = f"command {name}"
    if name in seen:
        raise TableError(f"{where}: listed twice")
    seen.add(name)
    if row.get("kind") not in ("sync", "async"):
        raise TableError(f"{where}: kind must be sync or async")
    if not isinstance(row.get("module"), str) or not row["module"]:
        raise TableError(f"{where}: no module")
    if not isinstance(row.get("answer"), str):
        raise TableError(f"{where}: no answer text")
    if not isinstance(row.get("wired"), bool):
        raise TableError(f"{where}: wired must be true or false")
    if row.get("answer_body", "json") not in ("json", "bytes"):
        raise TableError(f"{where}: answer_body must be json or bytes")
    if not isinstance(row.get("issues_path", False), bool):
        raise TableError(f"{where}: issues_path must be true or false")

    keys = set()
    provided = []
    for p in row.get("provided", []):
        kind = p.get("kind")
        key = p.get("key")
        if kind not in ("app", "window", "page", "state") or not isinstance(key, str) or not KEY_RE.match(key):
            raise TableError(f"{where}: bad provided value {p!r}")
        state = p.get("state", "")
        if kind == "state" and state not in STATES:
            raise TableError(f"{where}: unknown managed state {state!r}")
        if kind != "state" and state:
            raise TableError(f"{where}: only a state names a state")
        if key in keys:
            raise TableError(f"{where}: key {key!r} given twice")
        keys.add(key)
        provided.append((kind, state, key))

    params = []
    for p in row.get("params", []):
        key = p.get("key")
        if not isinstance(key, str) or not KEY_RE.match(key):
            raise TableError(f"{where}: bad parameter key {key!r}")
        if key in keys:
            raise TableError(f"{where}: key {key!r} given twice")
        keys.add(key)
        if not isinstance(p.get("optional"), bool):
            raise TableError(f"{where}: parameter {key}: optional must be true or false")
        ptype, element, record = parse_type(p.get("type"), f"{where}: parameter {key}")
        params.append((key, ptype, p["optional"], element, record))

    param_keys = {p[0] for p in params}
    paths = []
    for rule in row.get("paths", []):
        arg = rule.get("arg", "")
        head = arg.split(".")[0]
        if head not in param_keys:
            raise TableError(f"{where}: path rule names no parameter: {arg!r}")
        if rule.get("access") not in ACCESS or rule.get("allow") not in ALLOW:
            raise TableError(f"{where}: bad path rule {rule!r}")
        paths.append((arg, ACCESS[rule["access"]], ALLOW[rule["allow"]]))
    return name, provided, params, paths


def generate(doc):
    rows = doc["commands"] if isinstance(doc, dict) else None
    if not isinstance(rows, list) or not rows:
        raise TableError("the file holds no list of commands")
    seen = set()
    checked = [check_row(row, i, seen) for i, row in enumerate(rows)]

    out = []
    w = out.append
    w("// Generated from src/dispatch/commands.json by gen_command_table.py; do not edit.")
    w("#pragma once")
    w("")
    w("#include <cstddef>")
    w("#include <span>")
    w("#include <string_view>")
    w("")
    w('#include "dispatch/table_types.hpp"')
    w("")
    w("namespace pelzan::dispatch::table {")
    w("")
    w(f"inline constexpr std::size_t kCount = {len(rows)};")
    w("")
    w("namespace lists {")
    for i, (name, provided, params, paths) in enumerate(checked):
        if provided:
            items = ", ".join(
                f"{{ProvidedKind::{k.capitalize()}, StateKind::{s or 'None'}, {cxx_string(key)}}}" for k, s, key in provided)
            w(f"inline constexpr ProvidedSpec provided_{i}[] = {{{items}}};  // {name}")
        if params:
            items = ", ".join(
                f"{{{cxx_string(key)}, ParamType::{t}, {'true' if opt else 'false'}, ParamType::{el}, {cxx_string(rec)}}}"
                for key, t, opt, el, rec in params)
            w(f"inline constexpr ParamSpec params_{i}[] = {{{items}}};  // {name}")
        if paths:
            items = ", ".join(f"{{{cxx_string(arg)}, PathAccess::{acc}, PathAllow::{allow}}}" for arg, acc, allow in paths)
            w(f"inline constexpr PathRule paths_{i}[] = {{{items}}};  // {name}")
    w("}  // namespace lists")
    w("")
    w("inline constexpr CommandSpec kCommands[kCount] = {")
    for i, (row, (name, provided, params, paths)) in enumerate(zip(rows, checked)):
        fields = [
            cxx_string(name),
            "true" if row["kind"] == "async" else "false",
            cxx_string(row["module"]),
            f"lists::provided_{i}" if provided else "{}",
            f"lists::params_{i}" if params else "{}",
            f"lists::paths_{i}" if paths else "{}",
            "true" if row.get("answer_body") == "bytes" else "false",
            "true" if row.get("issues_path", False) else "false",
            "true" if row["wired"] else "false",
            cxx_string(row["answer"]),
        ]
        w(f"    {{{', '.join(fields)}}},  // {i}")
    w("};")
    w("")
    w("// The index of the command named exactly `name`, or -1.")
    w("constexpr int find_command(std::string_view name) noexcept {")
    w("  switch (name.size()) {")
    by_length = {}
    for i, (name, *_rest) in enumerate(checked):
        by_length.setdefault(len(name), []).append((name, i))
    for length in sorted(by_length):
        w(f"    case {length}:")
        for name, i in by_length[length]:
            w(f"      if (name == std::string_view({cxx_string(name)}, {length})) return {i};")
        w("      return -1;")
    w("    default:")
    w("      return -1;")
    w("  }")
    w("}")
    w("")
    w("}  // namespace pelzan::dispatch::table")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            doc = json.load(f)
        text = generate(doc)
    except (OSError, ValueError, TableError) as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 1
    try:
        with open(argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return 0  # unchanged: keep the time stamp so nothing rebuilds
    except OSError:
        pass
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
