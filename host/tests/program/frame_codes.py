"""Frame codes read back from pictures and recordings.

The synthetic cameras burn their frame number into the top-left corner of every frame: 26 square
cells in a row (8 px below 720 rows, else 16), white, black, then bits 23..0, white for 1. A
full-screen camera at the program's size carries it into the program, so a recording's frames
tell which camera frames they hold.
"""
import subprocess


def cell_size(height):
    return 8 if height < 720 else 16


def _decode(lines, cells=26):
    codes = []
    for row in lines:
        bits = [1 if v >= 128 else 0 for v in row]
        if bits[0] != 1 or bits[1] != 0:
            codes.append(None)      # no code in this picture
            continue
        code = 0
        for b in bits[2:cells]:
            code = code * 2 + b
        codes.append(code)
    return codes


def read(path, height):
    """The frame code of every video frame of a picture or recording, in order (None where a
    frame carries none)."""
    c = cell_size(height)
    return _decode(_pictures(path, f"crop={26 * c}:{c}:0:0,scale=26:1:flags=area,format=gray", 26))


def _pictures(path, vf, size):
    """Every video frame of a file through the filter vf, as `size` bytes each."""
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", "file:" + path, "-map", "0:v:0", "-vsync", "passthrough",
         "-vf", vf, "-f", "rawvideo", "pipe:1"],
        capture_output=True, check=True, timeout=300).stdout
    return [out[i:i + size] for i in range(0, len(out) - size + 1, size)]


def _means(path, crop, fmt, size):
    """Each frame's mean over a cropped region, as `size` bytes of pixel format `fmt`."""
    return _pictures(path, f"crop={crop},scale=1:1:flags=area,format={fmt}", size)


def slates(path, height):
    """For every video frame of a recording, whether it is the engine's NO SIGNAL slate (what the
    program shows for a camera that fell silent): a dark top-left corner where a camera's code
    would be, above the slate's gold bar along the bottom edge."""
    c = cell_size(height)
    corners = _means(path, f"{26 * c}:{c}:0:0", "gray", 1)
    bars = _means(path, "iw:6:0:ih-6", "rgb24", 3)
    return [corner[0] < 48 and bar[0] > 150 and bar[1] > 120 and bar[0] - bar[2] > 60
            for corner, bar in zip(corners, bars)]


def longest_jump(codes):
    """The largest step between two frames in a row that both carry a code."""
    known = [c for c in codes if c is not None]
    return max((b - a for a, b in zip(known, known[1:])), default=0)
