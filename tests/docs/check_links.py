#!/usr/bin/env python3
"""Checks that the documentation points only at things that exist.

In README.md and every docs/*.md of the checkout given (default: this one):
every relative Markdown link must name an existing file or folder, and its
#anchor, when the target is a Markdown file, a heading of that file; every
scripts/... or docs/... path named in the text, code included, must exist
from the checkout's root. Links and paths are checked as written, so a page
added later (docs/pending-*.md) is checked like the others.

    python3 tests/docs/check_links.py [ROOT]

Prints one line per broken link or path and exits 1 when there is any.
"""

import os
import re
import sys
import unicodedata

FENCE = re.compile(r"^ {0,3}(```|~~~)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
# [text](target "title") and ![alt](target); the target may be in <...>.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE_DEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
HTML_ANCHOR = re.compile(r"<a\s+(?:name|id)=\"([^\"]+)\"")
# A path from the root: not preceded by a character that would make it part of
# a longer path or word (../scripts/x, /usr/share/docs/x, mydocs/x).
REPO_PATH = re.compile(r"(?<![\w./~-])((?:scripts|docs)/[\w.\-/*<>{}]*[\w*>}])")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = text.replace("`", "")
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    kept = []
    for ch in text:
        category = unicodedata.category(ch)
        if ch in "-_" or category[0] in "LN" or category == "Mn":
            kept.append(ch)
        elif ch == " ":
            kept.append("-")
    return "".join(kept)


def split_lines(text):
    """(number, line, in_code) for each line; fenced blocks are code."""
    fence = None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence is None and m:
            fence = m.group(1)
            yield number, line, True
        elif fence is not None:
            if line.strip().startswith(fence):
                fence = None
            yield number, line, True
        else:
            yield number, line, False


def anchors_of(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for _, line, in_code in split_lines(text):
            if in_code:
                continue
            found.update(HTML_ANCHOR.findall(line))
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def check_link(root, page, target):
    """None when the link resolves, else why it does not."""
    if target.startswith("<") and target.endswith(">"):
        target = target[1:-1]
    if not target or SCHEME.match(target) or target.startswith("//"):
        return None  # a URL, mailto: and the like: not ours to check
    target = re.sub(r"\?[^#]*", "", target)
    file_part, _, anchor = target.partition("#")
    if file_part:
        if file_part.startswith("/"):
            resolved = os.path.join(root, file_part.lstrip("/"))
        else:
            resolved = os.path.join(os.path.dirname(page), file_part)
        resolved = os.path.normpath(resolved)
        if not os.path.exists(resolved):
            return "no such file"
        if not os.path.realpath(resolved).startswith(os.path.realpath(root) + os.sep):
            return "outside the repository"
    else:
        resolved = page
    if anchor and resolved.endswith(".md") and os.path.isfile(resolved):
        if anchor.lower() not in anchors_of(resolved):
            return f"no heading #{anchor} in {os.path.relpath(resolved, root)}"
    return None


def check_page(root, page):
    problems = []
    name = os.path.relpath(page, root)
    with open(page, encoding="utf-8") as f:
        text = f.read()
    for number, line, in_code in split_lines(text):
        reported = set()
        if not in_code:
            prose = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
            targets = INLINE_LINK.findall(prose)
            m = REFERENCE_DEF.match(prose)
            if m:
                targets.append(m.group(1))
            for target in targets:
                why = check_link(root, page, target)
                if why and target not in reported:
                    reported.update((target, target.split("#")[0]))
                    problems.append(f"{name}:{number}: link {target}: {why}")
        for path in REPO_PATH.findall(line):
            if any(c in path for c in "*<>{}") or path in reported:
                continue  # a pattern or a placeholder, or already named
            reported.add(path)
            if not os.path.exists(os.path.join(root, path)):
                problems.append(f"{name}:{number}: {path}: no such path in the repository")
    return problems


def pages(root):
    found = []
    readme = os.path.join(root, "README.md")
    if os.path.isfile(readme):
        found.append(readme)
    docs = os.path.join(root, "docs")
    for folder, dirs, files in os.walk(docs):
        dirs.sort()
        found.extend(os.path.join(folder, f) for f in sorted(files) if f.endswith(".md"))
    return found


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", ".."))
    checked = pages(root)
    if not checked:
        print(f"no README.md or docs/*.md under {root}", file=sys.stderr)
        return 1
    problems = [p for page in checked for p in check_page(root, page)]
    for p in problems:
        print(p)
    print(f"{len(checked)} pages checked, {len(problems)} broken links or paths",
          file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
