"""The menu and the dispatch of one choice."""
import os
import re
import subprocess

import pytest

from conftest import MENU, base_env


@pytest.mark.parametrize("answer, expected", [
    (b"3\n", "Exiting. Goodbye!\n"),
    (b"  3  \r\n", "Exiting. Goodbye!\n"),
    (b"", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"01\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"12\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"1 2\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"Exit\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"a\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"\xff\xfe\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    ("\u00a03\u3000\n".encode(), "Exiting. Goodbye!\n"),
])
def test_menu_choice(run, answer, expected):
    code, out, err = run(answer)
    # Scripts tell a typo in the menu answer from a failed job.
    assert code == (0 if expected.startswith("Exiting") else 2)
    assert out.decode() == MENU + expected
    assert err == b""


JOB1 = "\n--- Red Hat Satellite Metadata Sync ---\n"
JOB2 = "\n--- Download Patch ---\n"


@pytest.mark.parametrize("answer, expected", [
    (b"3", "Exiting. Goodbye!\n"),                       # no line end before the input ends
    (b"3\r\r\n", "Exiting. Goodbye!\n"),
    (b" " * 9999 + b"3\n", "Exiting. Goodbye!\n"),     # one line longer than the read buffer
    (b"3" * 10000 + b"\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),
    (b"\n3\n", "Invalid choice. Please enter 1, 2, or 3.\n\n"),  # one choice only, no loop
])
def test_choice_line_edges(run, answer, expected):
    code, out, err = run(answer)
    assert (code, err) == (0 if expected.startswith("Exiting") else 2, b"")
    assert out.decode() == MENU + expected


@pytest.mark.parametrize("answer, heading", [
    (b"\t1\n", JOB1),
    (b"1\r\n", JOB1),
    (b" 2 \n", JOB2),
    (b"2\r\n", JOB2),
])
def test_choice_selects_a_job_and_an_empty_line_follows(run, answer, heading):
    code, out, err = run(answer)
    # The job then ends at its first prompt (end of input): a failure.
    assert (code, err) == (1, b"")
    text = out.decode(errors="replace")
    assert text.startswith(MENU + heading)
    assert text.endswith("\n\n")
    assert "Invalid choice" not in text


# Scripts feed the menu whatever words follow the program: only one of the
# three options, alone, answers without it.
@pytest.mark.parametrize("args", [
    ["--help", "2"], ["-h", "-h"], ["--version", "x"], ["help"], ["-help"], ["--HELP"],
    ["--version="], ["-V"], [""], ["--help\x01"],
])
def test_command_line_arguments_are_ignored(binary, workdir, args):
    p = subprocess.run([binary] + args, cwd=str(workdir), input=b"3\n",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(), timeout=120)
    assert (p.returncode, p.stderr) == (0, b"")
    assert p.stdout.decode() == MENU + "Exiting. Goodbye!\n"


@pytest.mark.parametrize("arg", ["-h", "--help", "--version"])
def test_help_and_version_answer_without_the_menu(binary, workdir, arg):
    # Nothing on standard input is read: an answer there stays unread.
    p = subprocess.run([binary, arg], cwd=str(workdir), input=b"1\n",
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=base_env(), timeout=120)
    assert (p.returncode, p.stderr) == (0, b"")
    text = p.stdout.decode()
    assert "Enter your choice" not in text and MENU not in text
    assert os.listdir(str(workdir)) == []
    if arg == "--version":
        cmake = os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")
        with open(cmake) as f:
            version = re.search(r"project\(velkaris-rhel-airgap VERSION (\S+)", f.read()).group(1)
        assert text == "velkaris-rhel-airgap %s\n" % version
        return
    assert text.startswith("Usage: velkaris-rhel-airgap\n")
    for needle in ("interactive", "printf '1\\ny\\n' | velkaris-rhel-airgap",
                   "VELKARIS_CREDENTIALS_KEY", "VELKARIS_DOWNLOADS", "VELKARIS_RETRIES", "SSL_CERT_FILE",
                   "Exit status: 0", "man velkaris-rhel-airgap"):
        assert needle in text, needle
    # Fits a standard terminal.
    assert all(len(line) <= 80 for line in text.splitlines())
