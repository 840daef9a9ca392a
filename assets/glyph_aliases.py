# Build tool: gives each letter of U+1F000–U+1FFFF in a font a second code point, its alias in
# the Private Use Area (U+E000 plus its low 12 bits), since the window's toolkit keys glyphs by
# 16-bit code points; desktop/gui/fonts.hpp draws those letters at the same aliases.
#   glyph_aliases.py IN.ttf OUT.ttf
import sys

from fontTools.ttLib import TTFont

FIRST, LAST, BASE = 0x1F000, 0x1FFFF, 0xE000


def main(argv):
    if len(argv) != 3:
        sys.exit("uso: glyph_aliases.py ENTRADA.ttf SALIDA.ttf")
    font = TTFont(argv[1])
    best = font.getBestCmap()
    aliases = {BASE + (c - FIRST): g for c, g in best.items() if FIRST <= c <= LAST}
    if not aliases:
        sys.exit(f"glyph_aliases: {argv[1]} no tiene letras entre U+1F000 y U+1FFFF")
    taken = [c for c in aliases if c in best]
    if taken:
        sys.exit(f"glyph_aliases: {argv[1]} ya usa U+{taken[0]:04X}")
    tables = [t for t in font["cmap"].tables if t.isUnicode()]
    if not any(t.format == 4 for t in tables):
        sys.exit(f"glyph_aliases: {argv[1]} no tiene tabla Unicode de 16 bits")
    for table in tables:
        table.cmap.update(aliases)
    font.save(argv[2])


if __name__ == "__main__":
    main(sys.argv)
