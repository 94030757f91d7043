#!/usr/bin/env python3
"""Writes a library's manual page in section 3 from its header, at build time:
natprobe(3) from include/natprobe.h, natprobe-discovery(3) from
include/natprobe_discovery.h.

The header is the one source of the C API: its declarations (those that carry
the API macro) become the synopsis, the comment above each group of declarations
becomes that group's description (for a group right after a type, the comment
above the type), and one enum's enumerators with their comments become a list
of values. A hand-kept file adds the prose a header has no place for (threads,
an example, see also); it holds no prototype, so the page cannot disagree with
the header. The defaults are natprobe(3)'s.

  header_to_man.py --header natprobe.h --version V --summary TEXT [--extra FILE] -o OUT
      [--name natprobe-discovery --api NATPROBE_DISCOVERY_API
       --noexcept NATPROBE_DISCOVERY_NOEXCEPT --enum natprobe_status
       --enum-title "Status codes (natprobe_status)"
       --find-package "find_package(natprobe COMPONENTS discovery)"]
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


def comment_roff(comment: str) -> str:
    """A /* ... */ comment as roff: its blank lines part paragraphs, and lines that
    begin with "- " are the items of a list."""
    body = comment.strip()[2:-2]
    lines = [re.sub(r"^\s*\* ?", "", line).rstrip() for line in body.splitlines()]
    blocks: list[tuple[str, list[str]]] = []  # ("text" or "item", words)
    for line in lines:
        stripped = line.strip()
        if not stripped:
            blocks.append(("break", []))
        elif stripped.startswith("- "):
            blocks.append(("item", [stripped[2:]]))
        elif blocks and blocks[-1][0] in ("text", "item") and blocks[-1][1]:
            blocks[-1][1].append(stripped)
        else:
            blocks.append(("text", [stripped]))
    out: list[str] = []
    for kind, words in blocks:
        if kind == "break" or not words:
            continue
        if out:
            out.append(".IP \\(bu 2" if kind == "item" else ".PP")
        elif kind == "item":
            out.append(".IP \\(bu 2")
        out.append(roff(" ".join(words)))
    return "\n".join(out)


def clean_declaration(text: str, api: str, noexcept: str) -> str:
    text = re.sub(rf"\b{api}\s+|\s*\b{noexcept}\b", "", text)
    text = re.sub(r"\s+", " ", text).strip()
    return text.replace("( ", "(").replace(" )", ")")


def parse_header(source: str, api: str, noexcept: str, enum_name: str) -> dict:
    file_comment = re.match(r"\s*(/\*.*?\*/)", source, re.DOTALL)
    enum = re.search(rf"typedef enum {enum_name} \{{(.*?)\}} {enum_name};", source, re.DOTALL)
    if not file_comment or not enum:
        sys.exit(f"header_to_man: the header has no opening comment or no enum {enum_name}")
    # Each enumerator, with the comment after it on the same line when it has one.
    results = [(name, value, comment_text(comment) if comment else "")
               for name, value, comment in re.findall(
                   r"(\w+)\s*=\s*(\d+),?[ \t]*(/\*.*?\*/)?", enum.group(1), re.DOTALL)]
    # A group is a run of declarations; its text is the last comment that opens a
    # line before it (not a field's), provided no other declaration stands between.
    groups = []
    previous_end = 0
    for match in re.finditer(rf"(?:^{api}\b[^;]*;\s*)+", source, re.MULTILINE):
        before = source[previous_end:match.start()]
        comments = re.findall(r"^/\*(?:(?!\*/).)*\*/", before, re.DOTALL | re.MULTILINE)
        text = comment_text(comments[-1]) if comments else ""
        previous_end = match.end()
        prototypes = [clean_declaration(d, api, noexcept) + ";"
                      for d in match.group(0).split(";") if d.strip()]
        names = [re.search(r"(\w+)\(", p).group(1) for p in prototypes]
        groups.append((names, prototypes, text))
    no_socket = re.search(r"(/\*[^/]*\*/)\s*#define NATPROBE_NO_SOCKET", source)
    return {
        "intro": comment_roff(file_comment.group(1)),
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
    parser.add_argument("--name", default="natprobe")
    parser.add_argument("--api", default="NATPROBE_API")
    parser.add_argument("--noexcept", default="NATPROBE_NOEXCEPT")
    parser.add_argument("--enum", default="NatType")
    parser.add_argument("--enum-title", default="Results of the probe (NatType)")
    parser.add_argument("--find-package", default="find_package(natprobe)",
                        help="how CMake finds the library, for the LIBRARY section")
    args = parser.parse_args()
    with open(args.header, encoding="utf-8") as header:
        api = parse_header(header.read(), args.api, args.noexcept, args.enum)
    header_name = os.path.basename(args.header)
    extra_description, extra_rest = split_extra(args.extra)

    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or None
    stamp = (datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc) if epoch
             else datetime.datetime.now(datetime.timezone.utc))
    out = [
        f'.\\" Generated from include/{header_name} by header_to_man.py: edit the header, not this.',
        f'.TH {roff(args.name.upper())} 3 "{stamp:%Y-%m-%d}" "natprobe {roff(args.version)}" '
        '"Library Functions Manual"',
        ".SH NAME",
        f"{roff(args.name)} \\- {roff(args.summary)}",
        ".SH LIBRARY",
        f"{roff(args.name)} (\\fIlib{roff(args.name)}\\fR, \\fI\\-l{roff(args.name)}\\fR; "
        f"\\fBpkg\\-config {roff(args.name)}\\fR, CMake \\fB{roff(args.find_package)}\\fR)",
        ".SH SYNOPSIS",
        ".nf",
        f".B #include <{roff(header_name)}>",
        ".PP",
    ]
    for _, prototypes, _ in api["groups"]:
        out += [f".B {roff(p)}" for p in prototypes]
    out += [".fi", ".SH DESCRIPTION", api["intro"]]
    if extra_description:
        out.append(extra_description)
    out.append(f".SS {roff(args.enum_title)}")
    for name, value, text in api["results"]:
        out.append(f".TP\n.BR {name} \" ({value})\"" + (f"\n{roff(text)}" if text else ""))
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
