#!/usr/bin/env python3
"""Writes natprobe(3) from include/natprobe.h, at build time.

The header is the one source of the C API: its declarations become the synopsis,
the comment above each group of declarations becomes that group's description,
and the NatType enumerators with their comments become the list of results. A
hand-kept file adds the prose a header has no place for (threads, an example,
see also); it holds no prototype, so the page cannot disagree with the header.

  header_to_man.py --header natprobe.h --version V --summary TEXT [--extra FILE] -o OUT
"""
from __future__ import annotations

import argparse
import datetime
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from help_to_man import roff, split_extra  # noqa: E402  (a sibling script, not a package)


def comment_text(comment: str) -> str:
    """The words of a /* ... */ comment, its leading stars and spacing removed."""
    body = comment.strip()[2:-2]
    lines = [re.sub(r"^\s*\* ?", "", line).strip() for line in body.splitlines()]
    return " ".join(line for line in lines if line)


def clean_declaration(text: str) -> str:
    text = re.sub(r"\bNATPROBE_API\s+|\s*NATPROBE_NOEXCEPT", "", text)
    text = re.sub(r"\s+", " ", text).strip()
    return text.replace("( ", "(").replace(" )", ")")


def parse_header(source: str) -> dict:
    file_comment = re.match(r"\s*(/\*.*?\*/)", source, re.DOTALL)
    enum = re.search(r"typedef enum NatType \{(.*?)\} NatType;", source, re.DOTALL)
    if not file_comment or not enum:
        sys.exit("header_to_man: the header has no opening comment or no NatType")
    results = [(name, value, comment_text(comment))
               for name, value, comment in re.findall(r"(\w+) = (\d+),?\s*(/\*.*?\*/)",
                                                      enum.group(1), re.DOTALL)]
    groups = []
    for comment, declarations in re.findall(
            r"(/\*(?:(?!\*/).)*\*/)\s*((?:NATPROBE_API[^;]*;\s*)+)", source, re.DOTALL):
        prototypes = [clean_declaration(d) + ";" for d in declarations.split(";") if d.strip()]
        names = [re.search(r"(\w+)\(", p).group(1) for p in prototypes]
        groups.append((names, prototypes, comment_text(comment)))
    no_socket = re.search(r"(/\*[^/]*\*/)\s*#define NATPROBE_NO_SOCKET", source)
    return {
        "intro": comment_text(file_comment.group(1)),
        "results": results,
        "groups": groups,
        "no_socket": comment_text(no_socket.group(1)) if no_socket else "",
    }


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--header", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--extra")
    parser.add_argument("-o", "--output", required=True)
    args = parser.parse_args()
    with open(args.header, encoding="utf-8") as header:
        api = parse_header(header.read())
    extra_description, extra_rest = split_extra(args.extra)

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or None
    stamp = (datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc) if epoch
             else datetime.datetime.now(datetime.timezone.utc))
    out = [
        '.\\" Generated from include/natprobe.h by header_to_man.py: edit the header, not this.',
        f'.TH NATPROBE 3 "{stamp:%Y-%m-%d}" "natprobe {roff(args.version)}" '
        '"Library Functions Manual"',
        ".SH NAME",
        f"natprobe \\- {roff(args.summary)}",
        ".SH LIBRARY",
        "natprobe (\\fIlibnatprobe\\fR, \\fI\\-lnatprobe\\fR; "
        "\\fBpkg\\-config natprobe\\fR, CMake \\fBfind_package(natprobe)\\fR)",
        ".SH SYNOPSIS",
        ".nf",
        ".B #include <natprobe.h>",
        ".PP",
    ]
    for _, prototypes, _ in api["groups"]:
        out += [f".B {roff(p)}" for p in prototypes]
    out += [".fi", ".SH DESCRIPTION", roff(api["intro"])]
    if extra_description:
        out.append(extra_description)
    out.append(".SS Results of the probe (NatType)")
    for name, value, text in api["results"]:
        out.append(f".TP\n.BR {name} \" ({value})\"\n{roff(text)}")
    if api["no_socket"]:
        out.append(f".TP\n.B NATPROBE_NO_SOCKET\n{roff(api['no_socket'])}")
    out.append(".SH FUNCTIONS")
    for names, prototypes, text in api["groups"]:
        out.append(".SS " + roff(", ".join(f"{n}()" for n in names)))
        out += [".nf"] + [f".B {roff(p)}" for p in prototypes] + [".fi", ".PP", roff(text)]
    if extra_rest:
        out.append(extra_rest)
    with open(args.output, "w", encoding="utf-8") as page:
        page.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
