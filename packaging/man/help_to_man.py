#!/usr/bin/env python3
"""Writes a manual page from a program's own --help, at build time.

The text that `natprobe --help` (and each `natprobe SUBCOMMAND --help`) or
`natprobe-reflector --help` prints is the one source of the options, their
descriptions, the examples and the exit codes; this script only lays it out as
roff. A small hand-kept file adds what --help has no room for (a longer
description, notes, see also), so the two can never disagree about an option.

  help_to_man.py --program PATH --name NAME --section N --version V [--title T]
                 [--subcommands] [--extra FILE] -o OUT

--subcommands also reads "PROGRAM SUBCOMMAND --help" for each entry of the
"Subcommands:" list. The page's date is SOURCE_DATE_EPOCH's when that is set.

The help texts are read as blocks separated by blank lines: a block that opens
with a heading ("Options:", "Exit codes:") at column 0 is a list of entries
("  term   description", continuation lines indented further); "Usage:" lines
give the synopsis; any other block is a paragraph, in which lines of the form
"  --option  description" are entries too.
"""
from __future__ import annotations

import argparse
import datetime
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

ENTRY = re.compile(r"^( {1,6})(\S.*?)(?: {2,}(\S.*))?$")


@dataclass
class Block:
    heading: str | None = None
    entries: list[tuple[str, str]] = field(default_factory=list)
    lines: list[str] = field(default_factory=list)  # paragraph text


@dataclass
class Help:
    summary: str = ""
    usage: list[str] = field(default_factory=list)
    blocks: list[Block] = field(default_factory=list)

    def section(self, heading: str) -> Block | None:
        return next((b for b in self.blocks if b.heading and b.heading.lower() == heading), None)


def run_help(argv: list[str]) -> str:
    done = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30,
                          check=False)
    if done.returncode != 0 or not done.stdout.strip():
        sys.exit(f"help_to_man: {' '.join(argv)} --help failed ({done.returncode}): {done.stderr}")
    return done.stdout


def is_usage(line: str) -> bool:
    return re.match(r"^usage:", line, re.IGNORECASE) is not None


def parse_help(text: str) -> Help:
    help_ = Help()
    raw_blocks: list[list[str]] = [[]]
    for line in text.rstrip().splitlines():
        if line.strip():
            raw_blocks[-1].append(line)
        elif raw_blocks[-1]:
            raw_blocks.append([])
    for lines in raw_blocks:
        # CLI11 opens with a summary line and puts the usage under it; the reflector
        # opens with its usage, continued on lines indented past any entry.
        if not help_.summary and not help_.usage and lines and not is_usage(lines[0]):
            help_.summary = lines.pop(0)
        while lines and is_usage(lines[0]):
            usage = re.sub(r"^usage:\s*", "", lines.pop(0), flags=re.IGNORECASE)
            program = usage.split(" ", 1)[0]
            while lines and len(lines[0]) - len(lines[0].lstrip()) > 6:
                # A deeper line that names the program again is another form of
                # the command ("prog --version | --help"), not a continuation.
                if lines[0].lstrip().startswith(program + " "):
                    help_.usage.append(usage)
                    usage = lines.pop(0).strip()
                    continue
                usage += " " + lines.pop(0).strip()
            help_.usage.append(usage)
        if not lines:
            continue
        block = Block()
        if re.match(r"^\S.*:$", lines[0]):
            block.heading = lines.pop(0)[:-1]
        indent = None
        for line in lines:
            entry = ENTRY.match(line)
            depth = len(line) - len(line.lstrip())
            starts_entry = entry and (block.heading or line.lstrip().startswith("-"))
            if starts_entry and (indent is None or depth <= indent):
                indent = depth
                block.entries.append((entry.group(2), entry.group(3) or ""))
            elif block.entries and indent is not None and depth > indent:
                term, text_ = block.entries[-1]
                block.entries[-1] = (term, (text_ + " " + line.strip()).strip())
            else:
                block.lines.append(line.strip())
        help_.blocks.append(block)
    return help_


def roff(text: str) -> str:
    """Escapes text for roff: backslashes, hyphens, and a leading dot or quote."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in ".'" else text


def styled(word: str) -> str:
    """One word of a term or a synopsis: options in bold, value names in italics,
    brackets and separators in roman."""
    match = re.match(r"^([\[(|]*)(.*?)([\]).|,]*)$", word)
    lead, core, tail = match.groups() if match else ("", word, "")
    if core.startswith("-"):
        parts = [f"\\fB{roff(p)}\\fR" if p.startswith("-") else roff(p) for p in core.split(",")]
        core = ",".join(parts)
    elif re.match(r"^[A-Z][A-Z_]*(\[:[A-Z]+\])?$", core):  # SERVER, ADDR[:PORT]
        core = f"\\fI{roff(core)}\\fR"
    else:
        core = roff(core)
    return roff(lead) + core + roff(tail)


def styled_line(text: str) -> str:
    return " ".join(styled(w) for w in text.split(" "))


def emit_entries(out: list[str], entries: list[tuple[str, str]], bold_term: bool = False) -> None:
    for term, text in entries:
        head = f".B {roff(term)}" if bold_term else styled_line(term)
        out.append(f".TP\n{head}\n{roff(text)}" if text else f".IP\n{head}")


def split_extra(path: str | None) -> tuple[str, str]:
    """The hand-kept roff file: the body of its DESCRIPTION section (added to the
    generated one) and its other sections (added at the end)."""
    if not path:
        return "", ""
    with open(path, encoding="utf-8") as extra:
        text = extra.read()
    sections = re.split(r"^(?=\.SH )", text, flags=re.MULTILINE)
    description = [s for s in sections if s.startswith(".SH DESCRIPTION")]
    rest = [s for s in sections if s.startswith(".SH ") and not s.startswith(".SH DESCRIPTION")]
    body = description[0].split("\n", 1)[1].rstrip() if description else ""
    return body, "".join(rest).rstrip()


def emit_block(out: list[str], block: Block) -> None:
    """A block in the running text: its heading as a paragraph lead, its lines,
    its entries as a tagged list."""
    if block.heading:
        out.append(f".PP\n{roff(block.heading)}:")
    if block.lines:
        out.append(".PP\n" + "\n".join(roff(line) for line in block.lines))
    emit_entries(out, block.entries, bold_term=bool(block.heading and
                                                    block.heading.lower().startswith("example")))


def first_sentence(help_: Help, name: str) -> str:
    text = re.sub(rf"^{re.escape(name)}:\s*", "", help_.summary)
    if not text:  # the reflector opens with its usage: its first paragraph says what it does
        para = next((b for b in help_.blocks if b.lines and not b.heading), None)
        text = " ".join(para.lines) if para else name
    text = re.split(r"(?<=[a-z0-9)])\.(?:\s|$)", text)[0].rstrip(".")
    return text[0].lower() + text[1:] if text[1:2].islower() else text


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--section", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--title", default="")
    parser.add_argument("--subcommands", action="store_true")
    parser.add_argument("--extra")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()

    # Reproducible: the date comes from SOURCE_DATE_EPOCH when the build sets it.
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or None
    stamp = (datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc) if epoch
             else datetime.datetime.now(datetime.timezone.utc))
    top = parse_help(run_help([args.program]))
    subs: list[tuple[str, Help]] = []
    listed = top.section("subcommands") if args.subcommands else None
    for term, _ in listed.entries if listed else []:
        subs.append((term, parse_help(run_help([args.program, term]))))

    shared = ("subcommands", "examples", "example", "exit codes", "options")
    out = [
        f'.\\" Generated from "{args.name} --help" by help_to_man.py: edit the help, not this.',
        f'.TH {roff(args.name.upper())} {args.section} "{stamp:%Y-%m-%d}" '
        f'"{roff(args.name)} {roff(args.version)}" "{roff(args.title)}"',
        ".SH NAME",
        f"{roff(args.name)} \\- {roff(first_sentence(top, args.name))}",
        ".SH SYNOPSIS",
    ]
    usages = [u for _, h in subs for u in h.usage] or top.usage
    if subs:
        usages += [u.replace("[OPTIONS] SUBCOMMAND", "--help | --version") for u in top.usage]
    for usage in usages:
        rest = usage[len(args.name):].strip() if usage.startswith(args.name) else usage
        out.append(f".B {roff(args.name)}\n{styled_line(rest)}\n.br")

    extra_description, extra_rest = split_extra(args.extra)
    out.append(".SH DESCRIPTION")
    lead = re.sub(rf"^{re.escape(args.name)}:\s*", "", top.summary)
    if lead:
        out.append(roff(lead[0].upper() + lead[1:]))
    options: list[tuple[str, str]] = []
    for block in top.blocks:
        if block.heading is None:
            options += block.entries
            if block.lines:
                out.append(".PP\n" + "\n".join(roff(line) for line in block.lines))
        elif block.heading.lower() == "options":
            options += block.entries
        elif block.heading.lower() not in shared:
            emit_block(out, block)
    if extra_description:
        out.append(extra_description)
    if subs:
        out.append(".SH COMMANDS")
        for term, sub in subs:
            out.append(f".SS {roff(sub.usage[0] if sub.usage else args.name + ' ' + term)}")
            out.append(roff(sub.summary if sub.summary.endswith(".") else sub.summary + "."))
            # The prose first (CLI11 prints it after the options), then the lists.
            for block in sorted(sub.blocks, key=lambda b: b.heading is not None):
                if (block.heading or "").lower() != "exit codes":
                    emit_block(out, block)
    if options:
        out.append(".SH OPTIONS")
        emit_entries(out, options)
    exit_codes = top.section("exit codes")
    if exit_codes:
        out.append(".SH EXIT STATUS")
        emit_entries(out, exit_codes.entries, bold_term=True)
    examples = top.section("examples")
    if examples:
        out.append(".SH EXAMPLES")
        emit_entries(out, examples.entries, bold_term=True)
    if extra_rest:
        out.append(extra_rest)
    with open(args.output, "w", encoding="utf-8") as page:
        page.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
