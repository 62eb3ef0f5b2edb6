#!/bin/sh
# The shared library exports its public calls and nothing else: every
# defined dynamic symbol carries the qv prefix, every public call is there,
# and the soname names the major version.
set -eu
library=$1

symbols=$(nm -D --defined-only "$library" | awk 'NF == 3 { print $3 }')
if [ -z "$symbols" ]; then
    echo "no dynamic symbols found in $library" >&2
    exit 1
fi
foreign=$(printf '%s\n' "$symbols" | grep -v '^qv' || true)
if [ -n "$foreign" ]; then
    echo "exported symbols without the qv prefix:" >&2
    printf '%s\n' "$foreign" >&2
    exit 1
fi

status=0
for call in qvCompressInit qvCompress qvCompressEnd \
            qvDecompressInit qvDecompress qvDecompressEnd \
            qvWriteOpen qvWrite qvWriteClose qvWriteClose64 \
            qvReadOpen qvRead qvReadGetUnused qvReadClose qvReadClose64 \
            qvBuffToBuffCompress qvBuffToBuffDecompress \
            qvOpen qvDOpen qvReadBytes qvWriteBytes qvFlush qvClose qvError \
            qvLibVersion; do
    if ! printf '%s\n' "$symbols" | grep -qx "$call"; then
        echo "public call not exported: $call" >&2
        status=1
    fi
done

soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != "libqvek2.so.2" ]; then
    echo "soname is '$soname', expected libqvek2.so.2" >&2
    status=1
fi
exit $status
