#!/usr/bin/env python3
"""Python's zipfile as a benchmark peer: pyzip.py ARCHIVE LEVEL LIST.
Stores each listed file under its base name; LEVEL 0 stores, 1 to 9
deflates at that level, -1 at zlib's default."""
import os
import sys
import zipfile


def main():
    archive, level, listname = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(listname) as fh:
        names = [line.strip() for line in fh if line.strip() and not line.startswith("#")]
    method = zipfile.ZIP_STORED if level == 0 else zipfile.ZIP_DEFLATED
    compresslevel = None if level in (0, -1) else level
    with zipfile.ZipFile(archive, "w", compression=method, compresslevel=compresslevel) as zf:
        for name in names:
            zf.write(name, arcname=os.path.basename(name))


if __name__ == "__main__":
    main()
