#!/usr/bin/env python3
"""report.py: prints the problems of abi-compliance-checker's XML reports
as one line each ("symbol or type: what changed"), so a failing ABI check
says what changed without opening the HTML report.

Usage: report.py REPORT.xml...
"""
import re
import sys
import xml.etree.ElementTree as ET


def change_text(change):
    """The change's sentence with its @placeholders filled in."""
    text = (change.text or "").strip()
    return re.sub(r"@(\w+)", lambda m: change.get(m.group(1), m.group(0)), text)


def problems(path):
    root = ET.parse(path).getroot()
    reports = [root] if root.tag == "report" else root.findall("report")
    for report in reports:
        yield from report_problems(report)


def report_problems(report):
    kind = report.get("kind", "")
    for section in report:
        severity = section.get("severity")
        if section.tag in ("added_symbols", "removed_symbols"):
            for symbol in section.iter("name"):
                yield kind, section.tag.split("_")[0], symbol.text or "", "symbol"
            continue
        if not severity:
            continue
        for owner in section.iter():
            if owner.tag not in ("symbol", "type"):
                continue
            for change in owner.iter("change"):
                yield kind, severity, owner.get("name", ""), change_text(change)


def main(paths):
    for path in paths:
        for kind, severity, name, text in problems(path):
            print(f"{kind} {severity}: {name}: {text}")


if __name__ == "__main__":
    main(sys.argv[1:])
