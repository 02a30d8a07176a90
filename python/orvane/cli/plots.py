"""Figures, drawn with matplotlib (the optional `plot` extra)."""

from orvane.cli.errors import CliError


def pyplot():
    try:
        import matplotlib
    except ImportError:
        raise CliError("--plot needs matplotlib: pip install 'orvane[plot]'") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save(figure, path):
    from orvane.cli.atomic_output import atomic_output

    with atomic_output(path) as temporary:
        figure.savefig(temporary, format="png", dpi=110)


def verify_figure(positions, original, decoded, title, stride):
    """Original and decoded over time, the error over time, the error's histogram
    (of the samples drawn: one in `stride`)."""
    plt = pyplot()
    figure, (top, middle, bottom) = plt.subplots(3, 1, figsize=(10, 9))
    top.plot(positions, original, lw=0.6, label="original")
    top.plot(positions, decoded, lw=0.6, label="decoded", alpha=0.8)
    top.set_xlabel("sample")
    top.legend(loc="upper right")
    top.set_title(title)
    error = decoded - original
    middle.plot(positions, error, lw=0.5, color="tab:red")
    middle.set_xlabel("sample")
    middle.set_ylabel("error")
    bottom.hist(error, bins=100, color="tab:red")
    bottom.set_xlabel("error")
    bottom.set_ylabel("samples" if stride == 1 else "samples (1 in %d)" % stride)
    figure.tight_layout()
    return figure


def explore_figure(rows, title):
    """SNR against bits per sample, one line per format and mode."""
    plt = pyplot()
    figure, axes = plt.subplots(figsize=(8, 5))
    series = {}
    for row in rows:
        if row["bits"] is not None:
            series.setdefault((row["format"], row["mode"]), []).append((row["bits"], row["snr"]))
    for (kind, mode), points in sorted(series.items()):
        points.sort()
        axes.plot([p[0] for p in points], [p[1] for p in points], marker="o", label="%s, %s" % (kind, mode))
    axes.set_xlabel("bits per sample")
    axes.set_ylabel("SNR (dB)")
    axes.set_title(title)
    axes.grid(True, alpha=0.3)
    axes.legend()
    figure.tight_layout()
    return figure
