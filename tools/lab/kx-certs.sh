#!/usr/bin/env bash
# Makes a test PKI with openssl: a root, optional intermediates, and one leaf per host.
#
#   kx-certs.sh DIR [--intermediates N] [--days D] [--root-name CN] [--aia-base URL] HOST[,ALT...] ...
#
# DIR gets (all PEM, EC P-256):
#   ca.crt ca.key                  the test root (self-signed, CA:true)
#   int1.crt int1.key ... intN     intermediates, int1 signed by the root, intK by int(K-1)
#   HOST.crt HOST.key              the leaf for HOST; its subjectAltName lists HOST and each
#                                  ALT (names as DNS, IPv4/IPv6 addresses as IP)
#   HOST.chain.crt                 the leaf followed by the intermediates (what a server sends)
#   HOST.fullchain.crt             HOST.chain.crt followed by the root
#   intK.der, ca.der               with --aia-base: the DER files the CA Issuers links name
#   intermediates.crt              intN ... int1 (empty without intermediates), e.g. for
#                                  `openssl s_server -cert HOST.crt -cert_chain intermediates.crt`
# An existing ca.crt/ca.key (and intK) in DIR is reused, so leaves can be added later.
# Exit status 0 on success; nothing is written outside DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kx-lab-lib.sh
. "$here/kx-lab-lib.sh"

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

[ $# -ge 1 ] || usage
dir=$1
shift
inter=0
days=30
root_cn="Kx Lab Test Root"
aia_base=""
hosts=()
while [ $# -gt 0 ]; do
    case "$1" in
        --intermediates) inter=${2:?}; shift 2 ;;
        --days) days=${2:?}; shift 2 ;;
        --root-name) root_cn=${2:?}; shift 2 ;;
        --aia-base) aia_base=${2:?}; shift 2 ;;
        -h | --help) usage ;;
        -*) kx_die "unknown option $1" ;;
        *) hosts+=("$1"); shift ;;
    esac
done
[[ "$inter" =~ ^[0-9]$ ]] || kx_die "--intermediates takes 0..9"
[[ "$days" =~ ^[0-9]+$ ]] || kx_die "--days takes a number"
umask 077  # keys readable by their owner only
mkdir -p "$dir"
# Few processes: a key and its request come from one openssl call, and the shell does the rest.
newkey_req() { # newkey_req KEY CSR SUBJECT
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1" -out "$2" -subj "$3" 2>/dev/null
}

sign() { # sign CSR OUT ISSUER_CRT ISSUER_KEY EXTFILE
    openssl x509 -req -in "$1" -out "$2" -CA "$3" -CAkey "$4" -set_serial "0x$(printf '%08x%08x' "$SRANDOM" "$SRANDOM")" \
        -days "$days" -extfile "$5" -extensions ext 2>/dev/null
}

tmp="$dir/.tmp.$$"
mkdir -p "$tmp"
trap 'rm -rf "$tmp"' EXIT

if [ ! -s "$dir/ca.crt" ] || [ ! -s "$dir/ca.key" ]; then
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$dir/ca.key" -out "$dir/ca.crt" \
        -days "$days" -subj "/CN=$root_cn" -addext "basicConstraints=critical,CA:true" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "subjectKeyIdentifier=hash" 2>/dev/null
fi

# With --aia-base, every certificate names its issuer's DER file under that URL (CA Issuers).
aia_line() { # aia_line ISSUER_NAME
    [ -n "$aia_base" ] && printf 'authorityInfoAccess=caIssuers;URI:%s/%s.der\n' "$aia_base" "$1"
    return 0
}
[ -n "$aia_base" ] && openssl x509 -in "$dir/ca.crt" -outform DER -out "$dir/ca.der"
issuer_crt="$dir/ca.crt"
issuer_key="$dir/ca.key"
issuer_name=ca
chain=""
for ((k = 1; k <= "$inter"; k++)); do
    if [ ! -s "$dir/int$k.crt" ] || [ ! -s "$dir/int$k.key" ]; then
        newkey_req "$dir/int$k.key" "$tmp/int$k.csr" "/CN=Kx Lab Intermediate $k"
        printf '[ext]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n%s' "$(aia_line "$issuer_name")" >"$tmp/int.ext"
        sign "$tmp/int$k.csr" "$dir/int$k.crt" "$issuer_crt" "$issuer_key" "$tmp/int.ext"
    fi
    [ -n "$aia_base" ] && openssl x509 -in "$dir/int$k.crt" -outform DER -out "$dir/int$k.der"
    issuer_crt="$dir/int$k.crt"
    issuer_key="$dir/int$k.key"
    issuer_name=int$k
    chain="$dir/int$k.crt $chain"
done

: >"$dir/intermediates.crt"
for f in $chain; do echo "$(<"$f")" >>"$dir/intermediates.crt"; done

for spec in "${hosts[@]}"; do
    IFS=',' read -r -a names <<<"$spec"
    host=${names[0]}
    [[ "$host" =~ ^[A-Za-z0-9.:-]+$ ]] || kx_die "bad host '$host'"
    san=""
    for n in "${names[@]}"; do
        if [[ "$n" =~ ^[0-9.]+$ ]] || [[ "$n" == *:* ]]; then
            san="$san,IP:$n"
        else
            san="$san,DNS:$n"
        fi
    done
    san=${san#,}
    newkey_req "$dir/$host.key" "$tmp/leaf.csr" "/CN=$host"
    printf '[ext]\nbasicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=%s\nauthorityKeyIdentifier=keyid\n%s' "$san" "$(aia_line "$issuer_name")" >"$tmp/leaf.ext"
    sign "$tmp/leaf.csr" "$dir/$host.crt" "$issuer_crt" "$issuer_key" "$tmp/leaf.ext"
    { echo "$(<"$dir/$host.crt")"; [ -s "$dir/intermediates.crt" ] && echo "$(<"$dir/intermediates.crt")"; } >"$dir/$host.chain.crt"
    { echo "$(<"$dir/$host.chain.crt")"; echo "$(<"$dir/ca.crt")"; } >"$dir/$host.fullchain.crt"
done
