#!/usr/bin/env bash
# screenshots.sh FOLDER
#
# Takes the pictures of the PIN dialogs, as the virtual display shows them under Wine, and leaves them in FOLDER as PNG
# files: the layout test saves a BMP of each dialog when USEAL_SCREENSHOTS names a folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
folder=$(cd "$1" && pwd)
# In a desktop of Wine's own, which draws the dialogs' frames and captions as Windows would.
USEAL_SCREENSHOTS=$folder USEAL_DESKTOP=1024x768 "$root/dev" test 'ui\.DialogLayout\.'
python3 - "$folder" <<'PYTHON'
import pathlib, struct, sys, zlib

def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

for bmp in sorted(pathlib.Path(sys.argv[1]).glob('*.bmp')):
    data = bmp.read_bytes()
    offset, = struct.unpack_from('<I', data, 10)
    width, height, _, bits = struct.unpack_from('<iiHH', data, 18)
    assert bits == 24, bmp
    row = (width * 3 + 3) & ~3
    lines = []
    for y in range(abs(height)):
        source = height - 1 - y if height > 0 else y
        start = offset + source * row
        pixels = data[start:start + width * 3]
        # BMP pixels are blue, green, red; PNG rows start with their filter byte.
        rgb = bytearray(pixels)
        rgb[0::3], rgb[2::3] = pixels[2::3], pixels[0::3]
        lines.append(b'\0' + bytes(rgb))
    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, abs(height), 8, 2, 0, 0, 0)) +
           chunk(b'IDAT', zlib.compress(b''.join(lines), 9)) + chunk(b'IEND', b''))
    bmp.with_suffix('.png').write_bytes(png)
    bmp.unlink()
    print(bmp.with_suffix('.png'))
PYTHON
