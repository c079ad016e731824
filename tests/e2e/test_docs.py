"""The documents an administrator reads hold together: every relative link of
README.md, CONTRIBUTING.md and docs/*.md leads to a file of the tree, an
anchor into a markdown file names one of its headings (as GitHub names them),
and the README still shows the two commands that CI runs. Needs no binary."""
import glob
import os
import re
from urllib.parse import unquote

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCUMENTS = ["README.md", "CONTRIBUTING.md"] + sorted(
    os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))
README_COMMANDS = ["bash scripts/install-deps && make run",
                   "bash scripts/install-deps --test && make test"]

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
HEADING = re.compile(r"^ {0,3}#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s.*)?$", re.M)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def split_code(text):
    """(prose lines, code blocks): the lines outside fenced blocks, and the
    text of every fenced or indented code block."""
    prose, blocks, fence, block = [], [], None, []
    previous_blank = True
    indented = None
    for line in text.split("\n"):
        opening = FENCE.match(line)
        if fence is not None:
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                blocks.append("\n".join(block))
                fence, block = None, []
            else:
                block.append(line)
            continue
        if opening:
            fence, block = opening.group(1), []
            previous_blank = False
            continue
        prose.append(line)
        if line.startswith(("    ", "\t")) and (previous_blank or indented is not None):
            indented = (indented or []) + [line.strip()]
        elif indented is not None and not line.strip():
            indented.append("")
        else:
            if indented is not None:
                blocks.append("\n".join(indented).strip("\n"))
            indented = None
        previous_blank = not line.strip()
    if indented is not None:
        blocks.append("\n".join(indented).strip("\n"))
    return prose, blocks


def slugs(text):
    """The anchors GitHub gives the headings of a markdown text."""
    seen, anchors = {}, set()
    for line in split_code(text)[0]:
        m = HEADING.match(line)
        if not m:
            continue
        title = INLINE_LINK.sub(lambda link: link.group(1), m.group(1))
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else "%s-%d" % (slug, count))
    return anchors


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def link_problems(root, name):
    """What is wrong with the relative links of the markdown file `name`
    under `root`, one message each."""
    path = os.path.join(root, name)
    text = read(path)
    prose = CODE_SPAN.sub("", "\n".join(split_code(text)[0]))
    targets = [m.group(2) for m in INLINE_LINK.finditer(prose)] + REFERENCE.findall(prose)
    problems = []
    for target in targets:
        if not target or SCHEME.match(target):
            continue
        file_part, _, anchor = target.partition("#")
        dest = (os.path.normpath(os.path.join(os.path.dirname(path), unquote(file_part)))
                if file_part else path)
        rel = os.path.relpath(dest, root)
        if rel == os.pardir or rel.startswith(os.pardir + os.sep):
            problems.append("%s: %s leads out of the tree" % (name, target))
        elif not os.path.exists(dest):
            problems.append("%s: %s: no such file" % (name, target))
        elif anchor and dest.endswith(".md") and unquote(anchor) not in slugs(read(dest)):
            problems.append("%s: %s: no such heading" % (name, target))
    return problems


@pytest.mark.parametrize("name", DOCUMENTS)
def test_relative_links_lead_to_files_and_headings(name):
    assert os.path.exists(os.path.join(ROOT, name))
    problems = link_problems(ROOT, name)
    assert problems == [], "\n".join(problems)


@pytest.mark.parametrize("command", README_COMMANDS)
def test_readme_shows_the_commands_ci_runs(command):
    # Each in a code block of its own, so that it can be copied as it stands.
    blocks = [b.strip() for b in split_code(read(os.path.join(ROOT, "README.md")))[1]]
    assert command in blocks


# The checker itself, on small documents beside other.md, whose headings are
# "# Some Title", "## Job 1: `make` it (first)", "## Notes" and "## Notes".
OTHER = "# Some Title\n\n## Job 1: `make` it (first)\n\n## Notes\n\n## Notes\n\n    # not a heading\n"


@pytest.mark.parametrize("markdown, problems", [
    ("[a](other.md) [b](other.md#some-title) [c](./other.md#job-1-make-it-first)", []),
    ("[notes](other.md#notes) and the second [notes](other.md#notes-1)", []),
    ("[a](other.md#notes-2) [b](other.md#not-a-heading) [c](other.md#Some-Title)",
     ["doc.md: other.md#notes-2: no such heading", "doc.md: other.md#not-a-heading: no such heading",
      "doc.md: other.md#Some-Title: no such heading"]),
    ("## Here\n[up](#here) [gone](#there)", ["doc.md: #there: no such heading"]),
    ("[a](missing.md) ![b](img/x.png)\n\n[ref]: sub/none.md",
     ["doc.md: missing.md: no such file", "doc.md: img/x.png: no such file",
      "doc.md: sub/none.md: no such file"]),
    ("[a](../outside.md)", ["doc.md: ../outside.md leads out of the tree"]),
    ("[web](https://example.invalid/x.md) [mail](mailto:a@example.invalid)", []),
    ("`[a](missing.md)` and a span\n`over [b](missing.md)\nlines`\n```\n[c](missing.md)\n```", []),
    ("[dir](sub) [file with space](sub/a%20b.md)", []),
])
def test_link_checker_finds_what_is_broken(tmp_path, markdown, problems):
    (tmp_path / "other.md").write_text(OTHER)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "a b.md").write_text("")
    (tmp_path / "doc.md").write_text(markdown)
    assert link_problems(str(tmp_path), "doc.md") == problems
