#!/usr/bin/env python3
"""The content of a generated manual page against its program's --help, read now.

  man_content_check.py PAGE PROGRAM [--subcommands]

Checks, printing one ok/FAIL line each:
- every option entry of --help (of each subcommand's --help, within that
  subcommand's section) is in the page with its whole help text;
- every example of a --help has a description, and the page shows it under its
  command rather than running the two together;
- the SYNOPSIS has one line per form of the command that --help's usage shows;
- with --subcommands, the DESCRIPTION names every subcommand.
Exit status 1 when a check fails.
"""
from __future__ import annotations

import re
import subprocess
import sys

failures = 0


def expect(ok: bool, what: str) -> None:
    global failures
    print(("ok    " if ok else "FAIL  ") + what)
    failures += 0 if ok else 1


def help_text(argv: list[str]) -> str:
    return subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30,
                          check=True).stdout


def entries(text: str, heading_pattern: str | None = None) -> list[tuple[str, str]]:
    """(term, description) of the indented entries; with heading_pattern, only those
    in the blocks under a matching heading line, else the option entries anywhere.
    Lines indented deeper than the entry continue its description."""
    found: list[tuple[str, str]] = []
    inside = heading_pattern is None
    indent = -1
    for line in text.splitlines():
        if not line.strip():
            indent = -1
            if heading_pattern is not None:
                inside = False
            continue
        depth = len(line) - len(line.lstrip())
        if depth == 0:
            indent = -1
            if heading_pattern is not None:
                inside = re.fullmatch(heading_pattern, line) is not None
            continue
        if not inside:
            continue
        body = line.strip()
        starts = depth <= 6 and (heading_pattern is not None or body.startswith("-"))
        if starts and (indent < 0 or depth <= indent):
            indent = depth
            parts = re.split(r" {2,}", body, maxsplit=1)
            found.append((parts[0], parts[1] if len(parts) > 1 else ""))
        elif found and indent >= 0 and depth > indent:
            term, description = found[-1]
            found[-1] = (term, (description + " " + body).strip())
    return found


def usage_forms(text: str) -> list[str]:
    """The command forms of the usage: each "usage:" line, and each deeper line of
    the usage that names the program again."""
    forms: list[str] = []
    program = None
    for line in text.splitlines():
        match = re.match(r"^usage:\s*(\S+)", line, re.IGNORECASE)
        if match:
            program = match.group(1)
            forms.append(line)
        elif program and line.startswith(" ") and line.strip().startswith(program + " "):
            forms.append(line)
        elif not line.startswith(" "):
            program = None
    return forms


def plain(roff: str) -> str:
    """The page's words without roff's escapes and macros, whitespace collapsed."""
    text = re.sub(r"\\f[BIRP]", "", roff)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    text = re.sub(r"^\.(?:B|I|BR|RI|IR|BI)\s+", "", text, flags=re.MULTILINE)
    text = re.sub(r"^\.\S+.*$", " ", text, flags=re.MULTILINE)
    return " ".join(text.split())


def section(roff: str, start: str, end: str = r"^\.S[HS] ") -> str:
    match = re.search(start, roff, re.MULTILINE)
    if not match:
        return ""
    rest = roff[match.end():]
    stop = re.search(end, rest, re.MULTILINE)
    return rest[:stop.start()] if stop else rest


def check_help(name: str, text: str, where: str, examples_where: str) -> None:
    words = plain(where)
    for term, description in entries(text):
        expect(description != "", f"{name}: {term} has a help text")
        expect(" ".join(term.split()) in words, f"{page_name}: {name} {term} is there")
        expect(" ".join(description.split()) in words,
               f"{page_name}: {name} {term} with its help text '{description[:50]}...'")
    for command, description in entries(text, r"Examples?:"):
        expect(description != "", f"{name}: the example '{command}' has a description")
        # A tagged entry: the command in bold on its own line, then the description.
        shown = re.search(r"^\.B " + re.escape(command.replace("-", "\\-")) + r"\n(?!\.)(.+)$",
                          examples_where, re.MULTILINE)
        expect(shown is not None and " ".join(plain(shown.group(1)).split()) ==
               " ".join(description.split()),
               f"{page_name}: the example '{command}' is shown with its description")


args = sys.argv[1:]
page_file, program = args[0], args[1]
subcommands_wanted = "--subcommands" in args
page_name = page_file.rsplit("/", 1)[-1]
with open(page_file, encoding="utf-8") as handle:
    roff = handle.read()
top = help_text([program])
name = program.rsplit("/", 1)[-1]

subcommands = [term.split()[0] for term, _ in entries(top, r"Subcommands:")]
forms = [form for sub in subcommands for form in usage_forms(help_text([program, sub]))]
forms += usage_forms(top)
synopsis = section(roff, r"^\.SH SYNOPSIS$")
lines = re.findall(r"^\.B \S+$", synopsis, re.MULTILINE)
expect(len(lines) == len(forms),
       f"{page_name}: the SYNOPSIS has one line per form of the usage ({len(lines)} for "
       f"{len(forms)})")

if subcommands_wanted:
    expect(bool(subcommands), f"{name} --help lists subcommands")
    description = section(roff, r"^\.SH DESCRIPTION$", r"^\.SH ")
    for sub in subcommands:
        expect(re.search(r"^\.BR? " + re.escape(sub) + r"\b", description, re.MULTILINE)
               is not None, f"{page_name}: the DESCRIPTION names {sub}")
    for sub in subcommands:
        where = section(roff, r"^\.SS " + re.escape(name + " " + sub) + r"( .*)?$")
        check_help(f"{name} {sub}", help_text([program, sub]), where, where)
check_help(name, top, section(roff, r"^\.SH OPTIONS$", r"^\.SH "),
           section(roff, r"^\.SH EXAMPLES$", r"^\.SH "))

sys.exit(1 if failures else 0)
