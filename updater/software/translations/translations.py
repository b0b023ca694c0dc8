#!/usr/bin/env python3
"""translations.py update|check: keeps the translation sources (.ts) in
updater/software/translations in step with the program.

kelvora-updater_LANG.ts holds the program's texts, as lupdate finds them in the sources;
settings_GUI_LANG.ts the layout file's (context settings_GUI), which lupdate cannot read:
one message per text of the file, in file order, keeping the translations the file already
has, a new text with an unfinished, empty translation.

update rewrites both for every language that has them. check writes nothing and exits
with 1 when a file is not in step, a translation is missing, or a translation differs from
its source in its placeholders (%1), its markup tags or, in the layout's texts, its line
breaks (a label is as many lines tall as its text has)."""
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOFTWARE = os.path.dirname(HERE)
LAYOUT = os.path.join(SOFTWARE, "resources", "settings_GUI.json")
SOURCE_DIRS = ["app", "gui", "cli", "control", "dfu", "device", "settings", "history"]

CONTEXT = "settings_GUI"


def layout_texts(path):
    with open(path, encoding="utf-8") as f:
        # The layout file holds raw line breaks inside its strings, as the program accepts.
        top = json.loads(f.read(), strict=False)
    texts = []
    for label in top.get("labels", []):
        text = label.get("text")
        if isinstance(text, str) and text and text not in texts:
            texts.append(text)
    return texts


def translations_of(path):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError):
        return {}, None
    found = {}
    for message in root.iter("message"):
        source = message.findtext("source") or ""
        translation = message.find("translation")
        if translation is not None and translation.get("type") not in ("unfinished", "vanished",
                                                                       "obsolete"):
            found[source] = translation.text or ""
    return found, root.get("language")


def write_ts(texts, known, language):
    root = ET.Element("TS", version="2.1", language=language or "de")
    context = ET.SubElement(root, "context")
    ET.SubElement(context, "name").text = CONTEXT
    for text in texts:
        message = ET.SubElement(context, "message")
        ET.SubElement(message, "source").text = text
        translation = ET.SubElement(message, "translation")
        if known.get(text):
            translation.text = known[text]
        else:
            translation.set("type", "unfinished")
    ET.indent(root, space="    ")
    return ('<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n' +
            ET.tostring(root, encoding="unicode") + "\n")


def languages():
    found = set()
    for name in os.listdir(HERE):
        m = re.fullmatch(r"(?:kelvora-updater|settings_GUI)_([A-Za-z_]+)\.ts", name)
        if m:
            found.add(m.group(1))
    return sorted(found)


def update_program_ts(ts, language):
    subprocess.run(["lupdate", "-silent", "-no-obsolete", "-locations", "none",
                    "-target-language", language, "-extensions", "cpp,h"] +
                   [os.path.join(SOFTWARE, d) for d in SOURCE_DIRS] + ["-ts", ts],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def update_layout_ts(ts, language):
    known, _ = translations_of(ts)
    with open(ts, "w", encoding="utf-8") as f:
        f.write(write_ts(layout_texts(LAYOUT), known, language))


def problems_of(ts):
    """What is wrong with the translations of one file."""
    problems = []
    root = ET.parse(ts).getroot()
    for context in root.iter("context"):
        for message in context.iter("message"):
            source = message.findtext("source") or ""
            translation = message.find("translation")
            text = translation.text if translation is not None else None
            where = f"{os.path.basename(ts)}: {context.findtext('name')}: {source!r}"
            if not text or translation.get("type"):
                problems.append(f"{where}: no finished translation")
                continue
            for what, pattern in (("placeholders", r"%[0-9]+"), ("markup tags", r"<[^>]*>")):
                if (collections.Counter(re.findall(pattern, source)) !=
                        collections.Counter(re.findall(pattern, text))):
                    problems.append(f"{where}: the translation has other {what}: {text!r}")
            if context.findtext("name") == CONTEXT and source.count("\n") != text.count("\n"):
                problems.append(f"{where}: the translation has other line breaks: {text!r}")
    return problems


def main(argv):
    if argv not in (["update"], ["check"]):
        print(__doc__)
        return 2
    problems = []
    for language in languages():
        program_ts = os.path.join(HERE, f"kelvora-updater_{language}.ts")
        layout_ts = os.path.join(HERE, f"settings_GUI_{language}.ts")
        if argv == ["update"]:
            update_program_ts(program_ts, language)
            update_layout_ts(layout_ts, language)
            continue
        with tempfile.TemporaryDirectory() as tmp:
            for ts, update in ((program_ts, update_program_ts), (layout_ts, update_layout_ts)):
                copy = os.path.join(tmp, os.path.basename(ts))
                if os.path.exists(ts):
                    shutil.copy(ts, copy)
                update(copy, language)
                with open(copy, encoding="utf-8") as f:
                    wanted = f.read()
                current = open(ts, encoding="utf-8").read() if os.path.exists(ts) else ""
                if current != wanted:
                    problems.append(f"{os.path.basename(ts)}: not in step with the program "
                                    f"(run {sys.argv[0]} update)")
                problems += problems_of(copy)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
