#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# korvantile-convert in German and French: its errors, its help and its plural forms, in the
# locales a person would have (made here from Debian's locales package); and the catalogues
# complete and consistent with the program's messages.
# Usage: translations.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
here=$(dirname "$0")
. "$here/lib.sh"
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
tool="$build/korvantile-convert"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

python3 "$source_dir/tests/e2e/catalogues.py" "$build/po/korvantile.pot" "$source_dir"/po/*.po ||
  fail "the catalogues do not match the program's messages"

mkdir locales
for locale in de_DE fr_FR; do
  localedef -i "$locale" -f UTF-8 "locales/$locale.UTF-8" 2>/dev/null ||
    fail "localedef could not make $locale.UTF-8 (Debian's locales package)"
done
export LOCPATH="$WORK/locales"
unset LC_ALL LC_MESSAGES LANGUAGE
in_german() { LANG=de_DE.UTF-8 "$@"; }

# Errors: the headline with the file name in German quotation marks, and the cause.
in_german "$tool" missing.png out.jpg 2>err && fail "a missing file converted"
grep -qF "„missing.png“ konnte nicht geöffnet werden. Die Datei gibt es nicht (vielleicht wurde sie verschoben oder gelöscht)." err ||
  fail "the German error reads: $(cat err)"
status=0; in_german "$tool" -q hoch a.png b.jpg 2>err || status=$?
[ "$status" = 2 ] || fail "a bad quality gave status $status"
grep -qF "korvantile-convert: die Qualität muss eine ganze Zahl von 0 bis 100 sein, nicht „hoch“" err ||
  fail "the German usage error reads: $(cat err)"
grep -qxF "„korvantile-convert --help“ gibt weitere Informationen." err || fail "no German pointer to the help after the error"
in_german "$tool" --help >help
grep -q "^Rückgabewert: 0, wenn jedes Bild umgewandelt" help || fail "the help is not German: $(head -n 3 help)"
grep -qF -- "--files-from LISTE" help || fail "the options are not in the German help"

# LANGUAGE comes first, as everywhere in GNU programs: French, in French quotation marks.
LANGUAGE=fr in_german "$tool" missing.png out.jpg 2>err && fail "a missing file converted"
nbsp=$(printf '\302\240') # French puts a no-break space inside the guillemets
grep -qF "Impossible d’ouvrir «${nbsp}missing.png${nbsp}»." err || fail "the French error reads: $(cat err)"

# Plural forms: one bit and two bits a pixel, in BMP kinds the program does not read.
bmp() { # bits compression
  python3 -c 'import struct, sys
bits, compression = int(sys.argv[1]), int(sys.argv[2])
info = struct.pack("<IiiHHIIiiII", 40, 8, 8, 1, bits, compression, 64, 2835, 2835, 0, 0)
sys.stdout.buffer.write(b"BM" + struct.pack("<IHHI", 14 + 40 + 64, 0, 0, 14 + 40) + info + bytes(64))' "$1" "$2"
}
bmp 2 0 >two.bmp
bmp 1 3 >one.bmp
for case in "de two.bmp (2 Bits je Pixel)" "de one.bmp (Kompression 3 mit 1 Bit je Pixel)" \
            "fr two.bmp (2 bits par pixel)" "fr one.bmp (compression 3 avec 1 bit par pixel)"; do
  read -r language file expected <<<"$case"
  LANGUAGE=$language in_german "$tool" -f "$file" out.jpg 2>err && fail "$file converted"
  grep -qF "$expected" err || fail "$language, $file: $(cat err)"
done
echo "translations: German and French messages, help and plural forms as catalogued"
