# Shared by kx-certs.sh, kx-trustns.sh and kx-lab.sh (sourced, not run).
# Everything here touches only namespaces, /etc/netns folders and state folders whose
# names carry our prefix, and processes found inside our own namespaces.

KX_STATE_ROOT=${KX_STATE_ROOT:-/run/kx-lab}

kx_die() { echo "$(basename "$0"): $*" >&2; exit 1; }
kx_log() { [ -z "${KX_LAB_QUIET:-}" ] && echo "$(basename "$0"): $*" >&2; return 0; }

kx_need_root() { [ "$(id -u)" -eq 0 ] || kx_die "needs root (network namespaces)"; }

# A name no namespace, /etc/netns folder or state folder has yet: PREFIX-<8 hex>.
kx_unique_name() {
    local prefix=$1 name i
    for i in 1 2 3 4 5 6 7 8; do
        name="$prefix-$(od -An -N4 -tx4 /dev/urandom | tr -d ' \n')"
        if [ ! -e "/run/netns/$name" ] && [ ! -e "/etc/netns/$name" ] && [ ! -e "$KX_STATE_ROOT/$name" ] \
            && ! compgen -G "/run/netns/$name-*" >/dev/null; then
            echo "$name"
            return 0
        fi
    done
    kx_die "no free name for prefix $prefix"
}

# Names we create and remove must look like ours, so a typo never removes someone else's.
kx_check_name() {
    case "$1" in
        kx*-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f] | \
        kx*-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*) ;;
        *) kx_die "'$1' is not a name this tool made (kx...-<8 hex>)" ;;
    esac
    case "$1" in */* | *..* | *' '*) kx_die "bad name '$1'" ;; esac
}

# Writes /etc/netns/NS: hosts (localhost plus NAME=ADDR pairs), a resolver that only asks the
# namespace's own loopback, and an /etc/ssl whose CA bundle and CA folder hold CA_FILE alone.
# `ip netns exec NS` binds each entry over /etc/<entry>, so OpenSSL and libcurl find only it.
kx_write_overlay() {
    local ns=$1 ca=$2
    shift 2
    local dir="/etc/netns/$ns"
    [ -r "$ca" ] || kx_die "CA file '$ca' not readable"
    mkdir -p "$dir/ssl/certs" "$dir/ssl/private"
    chmod 700 "$dir/ssl/private"
    {
        echo "127.0.0.1 localhost"
        echo "::1 localhost ip6-localhost ip6-loopback"
        local pair
        for pair in "$@"; do
            case "$pair" in
                *=*) ;;
                *) kx_die "host entry '$pair' is not NAME=ADDR" ;;
            esac
            local name=${pair%%=*} addr=${pair#*=}
            [[ "$name" =~ ^[A-Za-z0-9.-]+$ ]] || kx_die "bad host name '$name'"
            [[ "$addr" =~ ^[0-9A-Fa-f:.]+$ ]] || kx_die "bad address '$addr'"
            echo "$addr $name"
        done
    } >"$dir/hosts"
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
    # The system's name-service setup with hosts from the file (then loopback DNS) only.
    if [ -r /etc/nsswitch.conf ]; then
        sed -e 's/^hosts:.*/hosts: files dns/' /etc/nsswitch.conf >"$dir/nsswitch.conf"
        grep -q '^hosts:' "$dir/nsswitch.conf" || echo 'hosts: files dns' >>"$dir/nsswitch.conf"
    else
        echo 'hosts: files dns' >"$dir/nsswitch.conf"
    fi
    # The first certificate of CA_FILE only: the bundle holds the test root alone.
    local hash
    openssl x509 -in "$ca" -out "$dir/ssl/certs/ca-certificates.crt" 2>/dev/null \
        || kx_die "CA file '$ca' holds no certificate"
    hash=$(openssl x509 -in "$ca" -noout -subject_hash)
    cp "$dir/ssl/certs/ca-certificates.crt" "$dir/ssl/certs/$hash.0"
    if [ -r /etc/ssl/openssl.cnf ]; then
        cp /etc/ssl/openssl.cnf "$dir/ssl/openssl.cnf"
    else
        : >"$dir/ssl/openssl.cnf"
    fi
}

# Ends every process inside namespace NS (TERM, then KILL after a bounded wait).
kx_kill_ns_procs() {
    local ns=$1 pids i
    [ -e "/run/netns/$ns" ] || return 0
    pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
    [ -n "${pids// /}" ] || return 0
    kill -TERM $pids 2>/dev/null || true
    for ((i = 1; i <= 30; i++)); do
        pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
        [ -n "${pids// /}" ] || return 0
        sleep 0.05
    done
    kill -KILL $pids 2>/dev/null || true
    for ((i = 1; i <= 40; i++)); do
        pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
        [ -n "${pids// /}" ] || return 0
        sleep 0.05
    done
    echo "$(basename "$0"): processes left in $ns: $pids" >&2
    return 1
}

# Removes namespace NS with its processes and its /etc/netns folder; quiet when parts are gone.
kx_remove_ns() {
    local ns=$1 rc=0
    kx_kill_ns_procs "$ns" || rc=1
    if [ -e "/run/netns/$ns" ]; then
        ip netns del "$ns" 2>/dev/null || { umount "/run/netns/$ns" 2>/dev/null; rm -f "/run/netns/$ns"; }
        [ ! -e "/run/netns/$ns" ] || rc=1
    fi
    rm -rf "/etc/netns/$ns"
    return $rc
}
