#!/bin/sh
# Installs the Debian 12 packages the project needs, when they are missing.
#   scripts/install-deps.sh          what building the library, the tool, the milter and the demo needs
#   scripts/install-deps.sh test     also what the tests need: the peer DKIM implementations used as
#                                    test oracles, the servers the tests start on loopback (DNS,
#                                    Postfix), clang's fuzzer and valgrind
# Servers are installed with service starts refused (a policy-rc.d that exits 101 while apt runs),
# so that no system daemon starts: the tests start their own on free ports and stop them.
set -eu

packages="build-essential cmake pkg-config libssl-dev openssl"
packages="$packages libunbound-dev libcli11-dev libmilter-dev libtomlplusplus-dev nlohmann-json3-dev"
if [ "${1:-}" = "test" ]; then
  packages="$packages libgtest-dev libbenchmark-dev valgrind python3"
  packages="$packages python3-dkim python3-nacl libmail-dkim-perl opendkim-tools libopendkim-dev opendkim"
  packages="$packages clang-14 libclang-rt-14-dev libfuzzer-14-dev"
  packages="$packages dnsmasq-base nsd ldnsutils postfix swaks util-linux procps"
fi

missing=""
for package in $packages; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  case $status in *"install ok installed"*) ;; *) missing="$missing $package" ;; esac
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# No service may start while apt runs; a policy file this script puts in place goes away again.
policy=/usr/sbin/policy-rc.d
placed=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 0755 "$policy"
  placed=yes
fi
cleanup() { if [ -n "$placed" ]; then $sudo rm -f "$policy"; fi; }
trap cleanup EXIT

# Postfix asks how it is to be used: as nothing, so the system's own configuration stays empty.
echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections

$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
