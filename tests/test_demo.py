"""The commands the package advertises: ``python -m vorl demo`` on a small
graph runs with the progress bar's optional library and without it;
``python -m vorl bench`` from an installed copy says where the harness is."""

import re
import sys

import pytest

import vorl.__main__
from vorl.__main__ import main

DEMO_ARGS = ["demo", "--scale", "0.002", "--threads", "1", "--batches", "3"]


@pytest.mark.parametrize("tqdm_installed", [True, False])
def test_demo_runs_with_and_without_tqdm(tqdm_installed, monkeypatch, capsys):
    if tqdm_installed:
        pytest.importorskip("tqdm")
    else:
        # A None entry makes `import tqdm` raise ImportError, as on a plain install.
        monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(sys, "argv", ["python -m vorl", *DEMO_ARGS])
    main()
    out, err = capsys.readouterr()
    assert "seeds sampled           3,072 in 3 batches of 1024" in out
    assert "Hard negatives for paper" in out
    plain_lines = [line for line in err.splitlines()
                   if re.fullmatch(r"sampling: \d+/\d+ batches", line)]
    if tqdm_installed:
        assert plain_lines == []
    else:
        assert plain_lines == [f"sampling: {i}/3 batches" for i in (1, 2, 3)]


def test_bench_command_of_an_installed_copy_says_what_to_do(monkeypatch, tmp_path):
    monkeypatch.setattr(vorl.__main__, "_HARNESS", tmp_path / "bench" / "bench_peers.py")
    with pytest.raises(SystemExit, match="source checkout .*Clone the repository"):
        vorl.__main__.main(["bench", "--reps", "1"])
