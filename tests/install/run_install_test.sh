#!/bin/sh
# Installs the built library into a temporary prefix, then builds and runs a small consumer
# against it twice: with find_package(dkim) and with pkg-config. When the DNS companion was
# built, its consumer is built and run the same ways (dkim::dkim_dns, pkg-config dkim-dns).
set -eu
cmake=$1 build=$2 consumer=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/dkim-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/dkim.h"
ls "$prefix"/lib*/libdkim.so.* >/dev/null
ls "$prefix"/lib*/libdkim.a >/dev/null
soname=$(objdump -p "$prefix"/lib*/libdkim.so | awk '/SONAME/ {print $2}')
case $soname in libdkim.so.[0-9]*) ;; *) echo "bad SONAME: $soname"; exit 1 ;; esac
# The core library does no networking: neither it nor what its users link names libunbound.
if objdump -p "$prefix"/lib*/libdkim.so | grep -q 'NEEDED.*unbound'; then echo "libdkim.so links libunbound"; exit 1; fi
if nm -u "$prefix"/lib*/libdkim.a 2>/dev/null | grep -q ' ub_'; then echo "libdkim.a calls libunbound"; exit 1; fi
if grep -q unbound "$prefix"/lib*/pkgconfig/dkim.pc; then echo "dkim.pc names libunbound"; exit 1; fi
# The dkim command, when built, runs from the prefix and finds its libraries there.
if [ -e "$prefix/bin/dkim" ]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/dkim" --help >/dev/null
  env -u LD_LIBRARY_PATH "$prefix/bin/dkim" keygen -d example.com -s install -t ed25519 -D "$work"
  env -u LD_LIBRARY_PATH "$prefix/bin/dkim" record -k "$work/install.private" | grep -q '^v=DKIM1; k=ed25519; p='
fi
dns=""
if ls "$prefix"/lib*/libdkim_dns.so >/dev/null 2>&1; then
  dns=yes
  test -f "$prefix/include/dkim_dns.h"
  ls "$prefix"/lib*/libdkim_dns.a >/dev/null
  soname=$(objdump -p "$prefix"/lib*/libdkim_dns.so | awk '/SONAME/ {print $2}')
  case $soname in libdkim_dns.so.[0-9]*) ;; *) echo "bad SONAME: $soname"; exit 1 ;; esac
fi

# find_package with the namespaced target, shared and static.
for target in dkim::dkim dkim::dkim_static; do
  dir=$work/cmake-$(echo "$target" | tr ':' '_')
  "$cmake" -S "$consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DDKIM_TARGET="$target" >/dev/null
  "$cmake" --build "$dir" >/dev/null
  LD_LIBRARY_PATH="$prefix/lib" "$dir/consumer"
  if [ -n "$dns" ]; then LD_LIBRARY_PATH="$prefix/lib" "$dir/dns_consumer"; fi
done

# pkg-config, shared and static.
pcdir=$(dirname "$(ls "$prefix"/lib*/pkgconfig/dkim.pc)")
export PKG_CONFIG_PATH="$pcdir"
cc -std=c99 -Wall -Werror -o "$work/consumer-pc" "$consumer/consumer.c" $(pkg-config --cflags --libs dkim)
LD_LIBRARY_PATH="$prefix/lib" "$work/consumer-pc"
cc -std=c99 -Wall -Werror -o "$work/consumer-pc-static" "$consumer/consumer.c" \
  $(pkg-config --cflags dkim) "$pcdir/../libdkim.a" $(pkg-config --static --libs-only-l dkim | sed 's/-ldkim//')
"$work/consumer-pc-static"
if [ -n "$dns" ]; then
  cc -std=c99 -Wall -Werror -o "$work/dns-consumer-pc" "$consumer/dns_consumer.c" $(pkg-config --cflags --libs dkim-dns)
  LD_LIBRARY_PATH="$prefix/lib" "$work/dns-consumer-pc"
  cc -std=c99 -Wall -Werror -o "$work/dns-consumer-pc-static" "$consumer/dns_consumer.c" \
    $(pkg-config --cflags dkim-dns) "$pcdir/../libdkim_dns.a" "$pcdir/../libdkim.a" \
    $(pkg-config --static --libs-only-l dkim-dns | sed 's/-ldkim_dns//; s/-ldkim//')
  "$work/dns-consumer-pc-static"
fi
echo "install consumer ok"
