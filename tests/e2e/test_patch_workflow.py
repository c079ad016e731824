"""Job 2 up to the downloads: prompts, catalogue errors, filtering, listing,
confirmation and the certificate lookup, through the real binary."""
import json
import os

import pytest

from conftest import MENU, base_env, run_binary
from patch_fixtures import (CONFIRM_PROMPT, HEADING, MENU_TAIL, PATH_PROMPT, REPO, listing, patch,
                            repo_prefix, transcript_lines, until_confirmation, write_catalogue)


AS_TYPED = "  Hint: the path is used as typed: ~ is not expanded and quotes are part of the name."


def test_path_problems_end_the_job(run, workdir, tmp_path):
    catalogue = write_catalogue(tmp_path, [patch("PCH-1")])
    folder = tmp_path / "folder"
    folder.mkdir()
    broken = tmp_path / "broken.json"
    broken.write_text('{"objectList": [}')
    through_file = catalogue + "/x.json"
    cases = [
        (b"2\n", ["Error: Patch file path cannot be empty."]),
        (b"2\n \t \n", ["Error: Patch file path cannot be empty."]),
        (b"2\n/nonexistent/c.json\n", ["Error: File not found: /nonexistent/c.json"]),
        # As a shell would have taken it, the path names a file; as typed, it does not.
        (b'2\n  "%s"\n' % catalogue.encode(), ['Error: File not found: "%s"' % catalogue, AS_TYPED]),
        (b"2\n'%s'\n" % catalogue.encode(), ["Error: File not found: '%s'" % catalogue, AS_TYPED]),
        (b"2\n~/catalogue.json\n", ["Error: File not found: ~/catalogue.json", AS_TYPED]),
        (b"2\n/x/~y.json\n", ["Error: File not found: /x/~y.json"]),
        (b"2\n\"%s\n" % catalogue.encode(), ['Error: File not found: "%s' % catalogue]),
        (b"2\n%s\n" % str(folder).encode(),
         ["", "Loading patch file...", "Error loading patch file: failed to read patch file: *"]),
        (b"2\n%s\n" % through_file.encode(),
         ["", "Loading patch file...", "Error loading patch file: failed to read patch file: *"]),
        (b"2\n%s\n" % str(broken).encode(),
         ["", "Loading patch file...", "Error loading patch file: failed to parse patch JSON: *"]),
    ]
    for stdin, tail in cases:
        code, out, err = run(stdin, env=base_env(HOME=str(tmp_path)))
        assert code == 1 and err == b""  # each case printed an error
        lines = transcript_lines(out, MENU)
        want = [MENU_TAIL] + HEADING + [PATH_PROMPT] + tail + ["", ""]
        assert len(lines) == len(want), (stdin, lines)
        for g, w in zip(lines, want):
            assert g.startswith(w[:-1]) if w.endswith("*") else g == w, (stdin, g, w)
    assert os.listdir(str(workdir)) == []


def test_working_directory_gone(binary, tmp_path):
    catalogue = write_catalogue(tmp_path, [patch("PCH-1")])
    gone = tmp_path / "gone"
    gone.mkdir()
    prefix = ["sh", "-c", 'cd "$0" && rmdir "$0" && exec "$@"', str(gone)]
    code, out, _ = run_binary(binary, tmp_path, b"2\n%s\n" % catalogue.encode(), prefix=prefix)
    assert code == 1
    lines = transcript_lines(out, MENU)
    assert lines[4].startswith("Error: Could not determine current directory: "), lines
    assert lines[5:] == ["", ""]


def test_catalogue_content_outcomes(run, tmp_path):
    rh = patch("PCH-1")
    no_list = "Error: the file has no patch list (no objectList or pageSize member); top-level members: "
    cases = [
        ({"objectList": []}, 0, ["No patches found in the file."]),
        ({"OBJECTLIST": None, "totalCount": 0}, 0, ["No patches found in the file."]),
        ({"pageSize": 0}, 0, ["No patches found in the file."]),
        # Valid JSON that is no catalogue: a script must not see success.
        (None, 1, ["No patches found in the file.", no_list + "none"]),
        ({}, 1, ["No patches found in the file.", no_list + "none"]),
        ({"updates": [{"objectList": [rh]}], "total": 1}, 1,
         ["No patches found in the file.", no_list + "updates, total"]),
        ({"total": 3, "subtotal": 3, "page": 1, "per_page": 10, "search": None, "sort": {},
          "results": [{"id": 1}]}, 1,
         ["No patches found in the file.", no_list + "total, subtotal, page, per_page, search"]),
        ({"pagesize": 10, "\u001b[2J": 1}, 1,
         ["No patches found in the file.", no_list + "pagesize, \\x1b[2J"]),
        ([{"objectList": [rh]}], 1, ["Error loading patch file: failed to parse patch JSON: *"]),
        ({"objectList": [patch("PCH-1", platform="unix_red_hat"),
                         patch("PCH-2", platform="UNIX_RED_HAT ")]}, 0,
         ["Found 2 total patches in the file.",
          "Filtered to 0 UNIX_RED_HAT patches for download.", "",
          "No UNIX_RED_HAT patches found after filtering."]),
        ({"pageSize": 10, "1": {"objectList": [rh]}, "2": [], "count": 5}, 0,
         ["  Found 2 page(s) in JSON (pageSize field: 10)",
          "  Warning: failed to parse page 2, skipping: *",
          "  Warning: parsed 1 items but JSON 'count' field says 5",
          "Found 1 total patches in the file.",
          "Filtered to 1 UNIX_RED_HAT patches for download.", ""] + listing([rh])
         + [CONFIRM_PROMPT, "Download cancelled."]),
        ({"objectList": [{"id": "7"}]}, 1,
         ["Error loading patch file: failed to parse patch info: *"]),
    ]
    for i, (content, status, tail) in enumerate(cases):
        path = tmp_path / ("c%d.json" % i)
        path.write_text(json.dumps(content))
        code, out, err = run(b"2\n%s\nn\n" % str(path).encode())
        assert code == status and err == b"", content
        lines = transcript_lines(out, MENU)
        want = [MENU_TAIL] + HEADING + [PATH_PROMPT, "", "Loading patch file..."] + tail + ["", ""]
        assert len(lines) == len(want), (content, lines)
        for g, w in zip(lines, want):
            assert g.startswith(w[:-1]) if w.endswith("*") else g == w, (content, g, w)


def test_listing_and_confirmation_answers(run, workdir, tmp_path):
    patches = [
        patch("PCH-1", title="x" * 45),
        patch("WIN-1", platform="WINDOWS"),
        patch("PCH-WITH-A-VERY-LONG-NAME-2", title="y" * 46, arch="noarch"),
        patch("PCH-\u00e9\u00e9", title="\u00e9" * 23, arch=""),  # 46 bytes: cut inside a character
    ]
    kept = [patches[0], patches[2], patches[3]]
    catalogue = write_catalogue(tmp_path, patches)
    rows = until_confirmation(catalogue, patches, kept)
    # Widths count characters; cuts count bytes.
    assert rows[-4] == "1      PCH-1                UNIX_RED_HAT    x86_64     " + "x" * 45
    assert rows[-3] == ("2      PCH-WITH-A-VERY-LONG-NAME-2 UNIX_RED_HAT    noarch     "
                        + "y" * 45 + "...")
    for answer in (b"n", b"yes", b"", b" N ", b"y y"):
        code, out, _ = run(b"2\n%s\n%s\n" % (catalogue.encode(), answer))
        assert code == 0
        got = out.decode("utf-8", errors="surrogateescape")
        assert transcript_lines(out, MENU) == rows + [CONFIRM_PROMPT, "Download cancelled.", "", ""]
        # 45 bytes: half a character, shown as its byte, then "..."
        assert ("\u00e9" * 22 + "\\xc3...") in got
    assert os.listdir(str(workdir)) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs a private mount namespace")
@pytest.mark.parametrize("answer", [b"y", b"  Y \r"])
def test_empty_certificate_value_and_nothing_to_archive(run, workdir, tmp_path, answer):
    """A present but empty "sslclientcert" is shown and loads nothing; patches
    without files create no folder, so there is nothing to archive."""
    patches = [patch("PCH-1")]
    catalogue = write_catalogue(tmp_path, patches)
    prefix = repo_prefix(tmp_path, "[a]\nsslclientcert =\nsslclientkey = /k.pem\n")
    code, out, err = run(b"2\n%s\n%s\n" % (catalogue.encode(), answer), prefix=prefix)
    assert code == 0 and err == b""
    outdir = os.path.realpath(str(workdir))
    assert transcript_lines(out, MENU) == until_confirmation(catalogue, patches, patches) + [
        CONFIRM_PROMPT, "", "Extracting SSL credentials for Red Hat CDN access...",
        "", "Reading SSL keys from %s..." % REPO,
        "  Found: sslclientcert=", "  Found: sslclientkey=/k.pem",
        "  Extracted 2 SSL key(s) from redhat.repo.",
        "  Using SSL client cert: ", "  Using SSL client key:  /k.pem",
        "", "Starting download to: %s" % outdir,
        "", "Processing patch: PCH-1 - Update PCH-1",
        "", "Download complete. 0/0 files downloaded to: %s" % outdir,
        "No patch directories found to compress.", "", ""]
