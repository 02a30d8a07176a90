"""The `orvane` command, end to end: each case runs `python -m orvane` in a subprocess."""

import signal
import subprocess
import sys
import time
from importlib import metadata

import numpy as np
import pytest

import orvane

BOUND = 1e-3
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
V6_ALLOWANCE = 2.0**-21
# A few blocks past one chunk, so that chunked writing is exercised.
CHUNK = 4096


def signal_samples(count=3 * CHUNK + 123, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(count)
    return (np.sin(t * 0.003) * 5 + rng.normal(0, 0.05, count)).astype(np.float32)


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "orvane", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=300)


def succeeded(result):
    assert result.returncode == 0, result.stderr
    return result.stdout


def write_input(path, kind, samples):
    """Writes `samples` as one input kind; returns the extra arguments that read it."""
    if kind == "npy":
        np.save(path, samples)
        return []
    if kind in ("f32", "raw"):
        samples.astype("<f4").tofile(path)
        return ["--raw"] if kind == "raw" else []
    header, column = ("time,value", "value") if kind == "csv-name" else ("time,value", "1")
    lines = [header] + ["%d,%r" % (i, float(x)) for i, x in enumerate(samples)]
    path.write_text("\n".join(lines) + "\n")
    return ["--column", column]


INPUT_NAMES = {"npy": "in.npy", "f32": "in.f32", "raw": "in.dat", "csv-name": "in.csv", "csv-index": "in.txt"}


def leftovers(directory, name):
    """The output `name` and any temporary file written for it."""
    return sorted(p.name for p in directory.iterdir() if p.name == name or p.name.startswith("." + name + "."))


@pytest.mark.parametrize("kind", sorted(INPUT_NAMES))
@pytest.mark.parametrize("form", ["v6", "dense"])
def test_round_trip_within_the_bound(tmp_path, kind, form):
    samples = signal_samples()
    source = tmp_path / INPUT_NAMES[kind]
    extra = write_input(source, kind, samples)
    succeeded(run("compress", source, tmp_path / "s.orv", "--error", BOUND, "--format", form,
                  "--chunk", CHUNK, *extra))
    succeeded(run("decompress", tmp_path / "s.orv", tmp_path / "out.npy"))
    restored = np.load(tmp_path / "out.npy")
    slack = V6_ALLOWANCE * np.maximum(np.abs(samples), 1.0) if form == "v6" else 0.0
    assert restored.dtype == np.float32 and restored.shape == samples.shape
    assert np.all(np.abs(restored.astype(np.float64) - samples) <= np.float32(BOUND) + slack)


@pytest.mark.parametrize("setting,index", [(("--rate", "4"), True), (("--rate", "3"), False),
                                           (("--error", "0.01"), True), (("--error", "0.01"), False)])
def test_v6_output_is_the_chunks_joined(tmp_path, setting, index):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s.orv", *setting, "--chunk", CHUNK,
                  *(["--index"] if index else [])))
    options = {"target_rate": float(setting[1])} if setting[0] == "--rate" else {"absolute_error": float(setting[1])}
    # Chunks of CHUNK samples, the short remainder joined to the last one.
    bounds = list(range(0, len(samples) - CHUNK + 1, CHUNK))[1:] + [len(samples)]
    frames = [orvane.compress(samples[a:b], **options) for a, b in zip([0] + bounds, bounds)]
    stream = (tmp_path / "s.orv").read_bytes()
    assert stream == orvane.join_streams(frames, index=index)
    assert orvane.stream_info(stream).indexed == index


def test_v6_output_of_one_chunk_is_the_library_stream(tmp_path):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s.orv", "--error", BOUND, "--index"))
    assert (tmp_path / "s.orv").read_bytes() == orvane.compress(samples, absolute_error=BOUND, enable_index=True)


def test_dense_output_is_the_library_stream(tmp_path):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s.ods", "--error", BOUND, "--format", "dense",
                  "--chunk", CHUNK))
    assert (tmp_path / "s.ods").read_bytes() == orvane.dense.compress(samples, BOUND)


@pytest.mark.parametrize("form", ["v6", "dense"])
def test_decompress_to_raw_float32(tmp_path, form):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s", "--rate", 4, "--format", form))
    succeeded(run("decompress", tmp_path / "s", tmp_path / "out.f32"))
    stream = (tmp_path / "s").read_bytes()
    expected = orvane.decode(stream) if form == "v6" else orvane.dense.decompress(stream)
    np.testing.assert_array_equal(np.fromfile(tmp_path / "out.f32", dtype="<f4"), expected)


def test_info_v6(tmp_path):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s.orv", "--error", BOUND, "--index"))
    lines = dict(line.split(":", 1) for line in succeeded(run("info", tmp_path / "s.orv")).splitlines())
    stream = (tmp_path / "s.orv").read_bytes()
    blocks = -(-len(samples) // 2048)
    assert lines["format"].strip() == "OrvaneStream v6"
    assert lines["mode"].strip() == "error_bounded, |error| <= 0.001"
    assert lines["samples"].strip() == str(len(samples))
    assert lines["blocks"].strip() == "%d of up to 2048 samples" % blocks
    assert lines["bits/sample"].strip() == "%.3f" % (8 * len(stream) / len(samples))
    assert lines["index"].strip() == "yes, %d bytes" % (16 * blocks + 12)
    used = [part.split() for part in lines["predictors"].split(",")]
    assert sum(int(count) for _, count in used) == blocks
    assert {name for name, _ in used} <= {"previous", "harmonic", "linear"}


def test_info_lists_blocks(tmp_path):
    np.save(tmp_path / "in.npy", signal_samples())
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s.orv", "--rate", 4))
    rows = succeeded(run("info", tmp_path / "s.orv", "--blocks")).splitlines()
    table = rows[rows.index("block  first_sample  samples  predictor  bytes  bits/sample") + 1:]
    assert [int(row.split()[1]) for row in table] == [0, 2048, 4096, 6144, 8192, 10240, 12288]


def test_info_dense(tmp_path):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s.ods", "--error", BOUND, "--format", "dense"))
    lines = dict(line.split(":", 1) for line in succeeded(run("info", tmp_path / "s.ods")).splitlines())
    assert lines["format"].strip() == "dense v1"
    assert lines["mode"].strip() == "error_bounded, |error| <= 0.001"
    assert lines["samples"].strip() == str(len(samples))
    assert lines["segments"].strip() == "2 of 8192 samples"
    assert lines["index"].strip() == "yes, 8 bytes (every segment's size)"


@pytest.mark.parametrize("form,setting,bound_line", [
    ("v6", ("--error", "0.001"), "bound:       ok, |error| <= 0.001 (+ 4.76837e-07 x max(|x|, 1) rounding)"),
    ("dense", ("--error", "0.001"), "bound:       ok, |error| <= 0.001"),
    ("v6", ("--rate", "4"), "bound:       none (rate mode)"),
])
def test_verify_reports_the_measures(tmp_path, form, setting, bound_line):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    succeeded(run("compress", tmp_path / "in.npy", tmp_path / "s", *setting, "--format", form))
    lines = succeeded(run("verify", tmp_path / "in.npy", tmp_path / "s")).splitlines()
    stream = (tmp_path / "s").read_bytes()
    decoded = (orvane.decode(stream) if form == "v6" else orvane.dense.decompress(stream)).astype(np.float64)
    error = decoded - samples
    snr = 10 * np.log10(np.var(samples.astype(np.float64)) / np.mean(error**2))
    assert lines[1] == "ratio:       %.2f (%.3f bits/sample)" % (4 * len(samples) / len(stream),
                                                               8 * len(stream) / len(samples))
    assert lines[2] == "max error:   %.6g" % np.max(np.abs(error))
    assert lines[4] == "snr:         %.2f dB" % snr
    assert lines[5] == bound_line


def test_verify_fails_when_the_bound_is_exceeded(tmp_path):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    np.save(tmp_path / "other.npy", samples + np.float32(0.5))
    succeeded(run("compress", tmp_path / "other.npy", tmp_path / "s.orv", "--error", BOUND))
    result = run("verify", tmp_path / "in.npy", tmp_path / "s.orv")
    assert result.returncode == 1
    assert "bound:       EXCEEDED at %d samples" % len(samples) in result.stdout


def test_explore_tabulates_both_formats(tmp_path):
    np.save(tmp_path / "in.npy", signal_samples())
    rows = succeeded(run("explore", tmp_path / "in.npy")).splitlines()[2:]
    settings = {(row.split()[0], row.split()[1], row.split()[3]) for row in rows}
    for form in ("v6", "dense"):
        assert {(form, "rate", rate) for rate in ("2", "3", "4", "6", "8")} <= settings
    assert len(rows) == 2 * (5 + 3)


def corrupted(stream):
    damaged = bytearray(stream)
    damaged[len(stream) // 2] ^= 0xFF
    return bytes(damaged)


@pytest.mark.parametrize("args,status,message", [
    (("compress", "in.npy", "o", "--error", "0.1", "--rate", "4"), 2,
     "orvane compress: error: argument --rate: not allowed with argument --error"),
    (("compress", "in.npy", "o"), 2, "orvane compress: error: one of the arguments --rate --error is required"),
    (("compress", "in.npy", "o", "--rate", "9"), 2, "orvane: error: target rate must be finite and in [2, 8]"),
    (("compress", "square.npy", "o", "--rate", "4"), 2,
     "orvane: error: square.npy: expected a one-dimensional array, got shape (4, 4)"),
    (("compress", "odd.f32", "o", "--rate", "4"), 2,
     "orvane: error: odd.f32: raw float32 input has 7 bytes, not a multiple of 4"),
    (("compress", "in.npy", "o", "--rate", "4", "--chunk", "1000"), 2,
     "orvane: error: --chunk must be a positive multiple of 2048"),
    (("compress", "in.csv", "o", "--rate", "4", "--column", "pressure"), 2,
     "orvane: error: in.csv: no column named 'pressure' (columns: time, value)"),
    (("compress", "absent.npy", "o", "--rate", "4"), 3, "orvane: error: no such file: absent.npy"),
    (("decompress", "absent.orv", "o.npy"), 3, "orvane: error: no such file: absent.orv"),
    (("info", "absent.orv"), 3, "orvane: error: no such file: absent.orv"),
    (("decompress", "in.npy", "o.npy"), 4, "orvane: error: in.npy: not an orvane stream (unknown magic 93 4e 55 4d)"),
    (("decompress", "damaged.orv", "o.npy"), 4, "orvane: error: damaged stream: block CRC32-C mismatch"),
    (("decompress", "truncated.orv", "o.npy"), 4, "orvane: error: damaged stream: truncated block record"),
    (("info", "truncated.ods"), 4, "orvane: error: dense stream footer missing (truncated file?)"),
    (("decompress", "damaged.ods", "o.npy"), 4, "orvane: error: damaged stream:"),
    (("verify", "short.npy", "s.orv"), 2, "orvane: error: short.npy has 100 samples, s.orv holds 12411"),
])
def test_exit_status_and_message(tmp_path, args, status, message):
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    np.save(tmp_path / "short.npy", samples[:100])
    np.save(tmp_path / "square.npy", np.zeros((4, 4), np.float32))
    (tmp_path / "odd.f32").write_bytes(bytes(7))
    (tmp_path / "in.csv").write_text("time,value\n0,1.0\n")
    stream = orvane.compress(samples, absolute_error=BOUND)
    (tmp_path / "s.orv").write_bytes(stream)
    (tmp_path / "damaged.orv").write_bytes(corrupted(stream))
    (tmp_path / "truncated.orv").write_bytes(stream[:len(stream) // 2])
    dense_stream = orvane.dense.compress(samples, BOUND, segment_size=1024)
    (tmp_path / "damaged.ods").write_bytes(corrupted(dense_stream))
    (tmp_path / "truncated.ods").write_bytes(dense_stream[:len(dense_stream) // 2])
    result = run(*args, cwd=tmp_path)
    assert result.returncode == status
    last = result.stderr.splitlines()[-1]
    assert last.startswith(message)
    if message.startswith("orvane: error:"):
        assert result.stderr == last + "\n"
    assert leftovers(tmp_path, "o") == leftovers(tmp_path, "o.npy") == []


def test_failed_output_leaves_the_old_file_alone(tmp_path):
    stream = orvane.compress(signal_samples(), absolute_error=BOUND)
    (tmp_path / "damaged.orv").write_bytes(corrupted(stream))
    (tmp_path / "out.npy").write_bytes(b"previous contents")
    assert run("decompress", tmp_path / "damaged.orv", tmp_path / "out.npy").returncode == 4
    assert (tmp_path / "out.npy").read_bytes() == b"previous contents"
    assert leftovers(tmp_path, "out.npy") == ["out.npy"]


def test_ctrl_c_mid_file_leaves_no_output(tmp_path):
    samples = np.lib.format.open_memmap(tmp_path / "big.npy", mode="w+", dtype=np.float32, shape=(30_000_000,))
    samples[:] = np.sin(np.arange(len(samples), dtype=np.float32) * np.float32(1e-3))
    samples.flush()
    del samples
    process = subprocess.Popen([sys.executable, "-m", "orvane", "compress", "big.npy", "big.orv", "--error", "1e-4",
                                "--chunk", "65536"], cwd=tmp_path, stderr=subprocess.PIPE, text=True)
    try:
        while not any(p.name.endswith(".part") and p.stat().st_size > 64 for p in tmp_path.iterdir()):
            assert process.poll() is None, "finished before it could be interrupted"
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 130
    assert errors == "orvane: error: interrupted\n"
    assert leftovers(tmp_path, "big.orv") == []


@pytest.mark.parametrize("command", ["verify", "explore"])
def test_plot_is_a_png(tmp_path, command):
    pytest.importorskip("matplotlib")
    samples = signal_samples()
    np.save(tmp_path / "in.npy", samples)
    (tmp_path / "s.orv").write_bytes(orvane.compress(samples, absolute_error=BOUND))
    inputs = ["in.npy", "s.orv"] if command == "verify" else ["in.npy"]
    succeeded(run(command, *inputs, "--plot", "figure.png", cwd=tmp_path))
    assert (tmp_path / "figure.png").read_bytes()[:8] == PNG_MAGIC


def test_console_script_is_declared():
    scripts = metadata.entry_points(group="console_scripts") if sys.version_info >= (3, 10) else \
        metadata.entry_points()["console_scripts"]
    assert [entry.value for entry in scripts if entry.name == "orvane"] == ["orvane.cli:main"]
