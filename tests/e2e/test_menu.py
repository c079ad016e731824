"""The menu and the dispatch of one choice."""
import pytest

from conftest import MENU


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
    assert code == 0
    assert out.decode() == MENU + expected
    assert err == b""
