#!/usr/bin/env python3
"""The manual page, README.md and the sources tell the same story.

- The OPTIONS of the manual page are the rows of README's option table, each
  entry starting with the row's meaning; both name exactly the options that
  src/startup/options.cpp defines.
- The CONFIGURATION FILE entries of the manual page are the rows of README's
  configuration table: the same sections and keys, each entry starting with
  the row's meaning and saying in which modes the key is read.
- The newest changelog entry is the version the project builds.

Usage: check_docs_agree.py <source dir> <project version>
"""

import re
import sys
from pathlib import Path


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def words(text):
    return " ".join(text.split())


# --- README.md -----------------------------------------------------------------

def markdown_table(readme, header):
    """Rows (lists of cells, markup removed) of the table whose header row is `header`."""
    lines = readme.splitlines()
    for at, line in enumerate(lines):
        if [c.strip() for c in line.strip().strip("|").split("|")] == header:
            rows = []
            for row in lines[at + 2:]:
                if not row.startswith("|"):
                    break
                cells = [c.strip() for c in row.strip().strip("|").split("|")]
                rows.append([words(c.replace("`", "")) for c in cells])
            return rows
    fail(f"README.md has no table with the header {' | '.join(header)}")


# --- the manual page -------------------------------------------------------------

ROFF_ESCAPES = [
    (r"\-", "-"), (r"\(lq", '"'), (r"\(rq", '"'), (r"\(aq", "'"), (r"\(ti", "~"),
    (r"\(em", "--"), (r"\e", "\\"), (r"\&", ""), (r"\c", ""),
]


def roff_unescape(text):
    text = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", text)  # font changes
    for escape, plain in ROFF_ESCAPES:
        text = text.replace(escape, plain)
    if "\\" in text:
        fail(f"the check does not know the escape in: {text}")
    return text


def macro_arguments(text):
    """Arguments of a request line, with roff's double quotes."""
    return [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', text)]


def roff_lines(page):
    """(macro, text) for every line; macro is None for a text line, text is
    what a font macro prints."""
    for line in page.splitlines():
        if line.startswith('.\\"'):
            continue
        if not line.startswith("."):
            yield None, roff_unescape(line)
            continue
        name, _, rest = line[1:].partition(" ")
        args = macro_arguments(rest)
        if name in ("B", "I"):
            yield name, roff_unescape(" ".join(args))
        elif name in ("BI", "IB", "BR", "RB", "IR", "RI"):
            yield name, roff_unescape("".join(args))
        else:
            yield name, roff_unescape(rest)


def manual_entries(page, section):
    """{(subsection, tag): body} of the .TP entries of a .SH section."""
    entries = {}
    inside = False
    subsection = None
    tag = body = None
    expect_tag = False

    def close():
        if tag is not None:
            entries[(subsection, tag)] = words(" ".join(body))

    for macro, text in roff_lines(page):
        if macro == "SH":
            if inside:
                break
            inside = text.strip('"') == section
            continue
        if not inside:
            continue
        if macro in ("SS", "TP", "PP", "P", "LP"):
            close()
            tag = body = None
            if macro == "SS":
                subsection = text.strip('"')
            expect_tag = macro == "TP"
        elif expect_tag:
            tag, body, expect_tag = words(text), [], False
        elif tag is not None:
            body.append(text)
    close()
    if not entries:
        fail(f"the manual page has no .TP entries under .SH {section}")
    return entries


def starts_with_meaning(entry, body, meaning):
    if not body.startswith(meaning):
        fail(f"the manual page's entry {entry} does not start with README's meaning\n"
             f"  README: {meaning}\n  manual: {body}")


def main():
    source, version = Path(sys.argv[1]), sys.argv[2]
    readme = (source / "README.md").read_text()
    page = (source / "packaging" / "mirl-p2p-node.1").read_text()

    # Options: the code, README and the manual page name the same ones.
    defined = set(re.findall(r'\{"(\w+)", OptionKind::',
                             (source / "src/startup/options.cpp").read_text()))
    readme_options = {}
    for option, meaning in markdown_table(readme, ["Option", "Meaning"]):
        readme_options[re.sub(r"<([^>]*)>", r"\1", option)] = meaning
    manual_options = {tag: body for (_, tag), body in manual_entries(page, "OPTIONS").items()}
    named = {o.split()[0].lstrip("-") for o in readme_options}
    if named != defined:
        fail(f"README's options {sorted(named)} are not the defined ones {sorted(defined)}")
    if set(manual_options) != set(readme_options):
        fail(f"the manual page's options {sorted(manual_options)} are not README's "
             f"{sorted(readme_options)}")
    for option, meaning in readme_options.items():
        starts_with_meaning(option, manual_options[option], meaning)
    print(f"options agree: {', '.join(sorted(readme_options))}")

    # Configuration keys.
    readme_keys = {}
    for section, key, used_in, meaning in markdown_table(
            readme, ["Section", "Key", "Used in", "Meaning"]):
        readme_keys[(f"[{section}]", key)] = (used_in, meaning)
    manual_keys = manual_entries(page, "CONFIGURATION FILE")
    if set(manual_keys) != set(readme_keys):
        fail(f"the manual page's keys {sorted(manual_keys)} are not README's "
             f"{sorted(readme_keys)}")
    for entry, (used_in, meaning) in readme_keys.items():
        body = manual_keys[entry]
        starts_with_meaning(entry, body, meaning)
        if f"Read in {used_in}." not in body:
            fail(f"the manual page's entry {entry} does not say 'Read in {used_in}.'")
    print(f"configuration keys agree: {', '.join(' '.join(k) for k in sorted(readme_keys))}")

    # The changelog names the version the package is built with.
    first = (source / "packaging" / "changelog").read_text().splitlines()[0]
    match = re.match(r"mirl-p2p-node \(([^)]+)\) ", first)
    if not match or match.group(1) != version:
        fail(f"the newest changelog entry ({first}) is not version {version}")
    print(f"changelog: version {version}")


if __name__ == "__main__":
    main()
