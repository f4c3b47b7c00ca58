# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the message catalogues against the template the build made from the sources: every
message translated (none fuzzy, none left over from old sources), the same {0}, {1}, … in each
translation as in the message, file names in the language's own quotation marks, and the
language's plural rule.   catalogues.py TEMPLATE LANG.po..."""
import os
import re
import sys

PLURAL_RULES = {"de": "nplurals=2; plural=(n != 1);", "fr": "nplurals=2; plural=(n > 1);"}
QUOTED = {"de": "„{}“", "fr": "«\u00a0{}\u00a0»"}


def entries(path):
    """(flags, msgid, msgid_plural, [msgstr…]) for each entry of a PO file."""
    found, current, field = [], None, None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("#~"):
            found.append(({"obsolete"}, line, None, []))
            continue
        if line.startswith("#,"):
            current = {"flags": set(f.strip() for f in line[2:].split(",")), "str": {}}
            continue
        match = re.match(r'^(msgid|msgid_plural|msgstr(?:\[(\d)\])?) "(.*)"$', line)
        if match:
            if match.group(1) == "msgid":
                if current is None or "msgid" in current:
                    current = {"flags": set(), "str": {}}
                found.append(current)
            field = match.group(1)
            value = match.group(3)
        else:
            match = re.match(r'^"(.*)"$', line)
            if not match:
                if not line.strip():
                    current = None if current is not None and "msgid" in current else current
                continue
            value = match.group(1)
        value = re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), value)
        if field.startswith("msgstr"):
            current["str"][field] = current["str"].get(field, "") + value
        else:
            current[field] = current.get(field, "") + value
    return [e if isinstance(e, tuple) else (e["flags"], e.get("msgid"), e.get("msgid_plural"),
                                            [e["str"][k] for k in sorted(e["str"])]) for e in found]


def placeholders(text):
    return sorted(re.findall(r"\{\d+\}", text))


def main():
    template, catalogues = sys.argv[1], sys.argv[2:]
    wanted = {e[1]: e[2] for e in entries(template) if e[1]}
    problems = []
    for path in catalogues:
        language = os.path.basename(path)[:-3]
        header = next(e for e in entries(path) if e[1] == "")
        if "Plural-Forms: %s" % PLURAL_RULES[language] not in header[3][0]:
            problems.append("%s: the plural rule is not %s" % (path, PLURAL_RULES[language]))
        have = {}
        for flags, msgid, plural, translations in entries(path):
            if "obsolete" in flags:
                problems.append("%s: an obsolete entry is left: %s" % (path, msgid))
            elif msgid:
                have[msgid] = (flags, plural, translations)
        for msgid, plural in wanted.items():
            if msgid not in have:
                problems.append("%s: not translated: %s" % (path, msgid))
                continue
            flags, their_plural, translations = have[msgid]
            if "fuzzy" in flags or not translations or not all(translations):
                problems.append("%s: fuzzy or empty: %s" % (path, msgid))
            if their_plural != plural or len(translations) != (2 if plural else 1):
                problems.append("%s: the plural forms do not match: %s" % (path, msgid))
            for translation in translations:
                for source in [msgid] + ([plural] if plural else []):
                    if placeholders(source) != placeholders(translation):
                        problems.append("%s: {0}, {1}… differ: %s" % (path, msgid))
                for name in re.findall(r"“(\{\d+\})”", msgid):
                    if QUOTED[language].format(name) not in translation:
                        problems.append("%s: %s is not quoted as %s: %s" % (path, name, QUOTED[language], translation))
        for msgid in have:
            if msgid not in wanted:
                problems.append("%s: no longer in the program: %s" % (path, msgid))
    for problem in problems:
        print(problem)
    print("%d messages; %s" % (len(wanted), "problems above" if problems else "every catalogue complete"))
    return 1 if problems else 0


sys.exit(main())
