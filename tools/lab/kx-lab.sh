#!/usr/bin/env bash
# The network lab: five network namespaces with real NATs, STUN servers and a UPnP gateway.
#
#   client site (cs) -- client gateway (cg) -- internet (in) -- console gateway (vg) -- console site (vs)
#
# Commands (NAME is what `up` printed as KX_LAB; every command is safe to repeat):
#   kx-lab.sh up [options]       builds a uniquely named lab, prints its description as
#                                KEY=VALUE lines on stdout (also in $KX_LAB_STATE/env); on
#                                failure removes everything it made and exits non-zero
#     --client-nat MODE          masq (default: nftables masquerade, keeps ports)
#                                random (masquerade fully-random)
#                                bydest (snat by destination map: each STUN address leaves
#                                        from its own outside address, others masquerade)
#                                kxnat:K (UDP through kx-nat, outside port +K per new
#                                        destination, K in -1000..1000 but not 0; other
#                                        traffic masquerade)
#                                bare (masq on a router that takes in what is sent to it)
#     --console-nat MODE         masq (default), random, bare, or forward:PORT[-PORT] (UDP to
#                                the console gateway's outside address on those ports goes to
#                                the console; outgoing masquerade keeps ports)
#                                Every mode but bare is a home router: it drops what comes from
#                                the internet to its own address unasked (an input rule, so
#                                conntrack keeps no entry for it). A bare router accepts such a
#                                packet; its entry then holds the port, and a flow of the site
#                                to the same peer leaves from another port.
#     --upnp                     runs miniupnpd (nftables backend) in the client gateway
#                                (with masq, random or bydest: kx-nat does not see its mappings)
#     --host NAME=ADDR           extra line of the client and console sites' hosts files
#     --cert-host NAME[,ALT...]  extra leaf certificate of the lab's root (in $KX_PKI)
#     --pki DIR                  use (and add leaves to) this test PKI instead of a new one
#     --stun-list FILE           the STUN list served at $KX_STUN_LIST_URL (default: the four
#                                lab STUN servers by name, ports 3478, 19302, 19305, 3478)
#     --kx-nat PATH              the kx-nat program (default $KX_NAT_BIN, else build/bin/kx-nat)
#     --owner PID                the process the lab belongs to (default: our parent; from a
#                                shell's $(...) pass --owner $$); `gc` removes labs whose
#                                owner is gone
#   kx-lab.sh nat NAME [--client-nat MODE] [--console-nat MODE] [--upnp on|off]
#                                switches NATs of a running lab; flows already in conntrack
#                                keep their mapping, so use new sockets afterwards
#   kx-lab.sh check NAME         the isolation check alone (exit 0: isolated)
#   kx-lab.sh env NAME           prints the description again
#   kx-lab.sh down NAME          ends the lab's processes, deletes its namespaces, /etc/netns
#                                folders and state; exit 0 when nothing of it is left
#   kx-lab.sh gc                 `down` for every lab whose owner process is gone
#
# Description keys: KX_LAB, KX_LAB_STATE, KX_NS_CLIENT, KX_NS_CLIENT_GW, KX_NS_INTERNET,
# KX_NS_CONSOLE_GW, KX_NS_CONSOLE, KX_CLIENT_ADDR, KX_CLIENT_GW_LAN, KX_CLIENT_GW_WAN (the
# outside address), KX_CLIENT_GW_WAN_ALL, KX_CONSOLE_ADDR, KX_CONSOLE_GW_LAN, KX_CONSOLE_GW_WAN,
# KX_STUN_ADDRS, KX_STUN_PORTS, KX_STUN_HOSTS, KX_STUN_LIST_URL, KX_STUN_LIST_HOST,
# KX_STUN_LIST_ADDR, KX_WWW (files served by the HTTPS server, read per request), KX_PKI,
# KX_CA, KX_CLIENT_NAT, KX_CONSOLE_NAT, KX_UPNP (0/1), KX_UPNP_ROOTDESC_URL (the gateway's
# UPnP description, for `upnpc -u URL` without a discovery round).
#
# Run programs with `ip netns exec $KX_NS_CLIENT ...`: the client and console sites have an
# /etc/netns overlay with the lab's hosts file and a CA bundle of the lab's root alone.
# The internet segment uses non-reserved addresses (miniupnpd refuses reserved ones); they
# exist only inside the lab. No veth end is ever in the machine's own namespace, and before
# any traffic the lab checks that no lab namespace has a link or route out of the lab.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=kx-lab-lib.sh
. "$here/kx-lab-lib.sh"

# Fixed addressing: each lab has its own namespaces, so labs never collide.
CLIENT_ADDR=192.168.10.10
CLIENT_GW_LAN=192.168.10.1
CLIENT_NET=192.168.10.0/24
CLIENT_GW_WAN=11.0.1.2
CLIENT_GW_WAN_ALL=(11.0.1.2 11.0.1.3 11.0.1.4 11.0.1.5)
IN_CLIENT_SIDE=11.0.1.1
CONSOLE_GW_WAN=11.0.2.2
IN_CONSOLE_SIDE=11.0.2.1
CONSOLE_ADDR=10.20.0.10
CONSOLE_GW_LAN=10.20.0.1
CONSOLE_NET=10.20.0.0/24
STUN_ADDRS=(11.1.0.1 11.2.0.1 11.3.0.1 11.4.0.1)
STUN_HOSTS=(stun1.kx-lab.test stun2.kx-lab.test stun3.kx-lab.test stun4.kx-lab.test)
STUN_PORTS=(3478 19302 19305)
LIST_ADDR=11.5.0.1
LIST_HOST=stunlist.kx-lab.test
SITES=(cs cg in vg vs)

# The comment block at the top, up to the first line that is not a comment.
usage() { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0" >&2; exit 2; }

ns_of() { echo "$LAB-$1"; }
state() { echo "$KX_STATE_ROOT/$LAB"; }
in_ns() { local site=$1; shift; ip netns exec "$(ns_of "$site")" "$@"; }

# Starts a long-running program in a site, detached, logging to the state folder; records its pid.
start_daemon() {
    local site=$1 tag=$2
    shift 2
    local log
    log="$(state)/$tag.log"
    # Emptied here, not by the child's redirection: a readiness check right after this must
    # not read the line an earlier run of the daemon left.
    : >"$log"
    setsid ip netns exec "$(ns_of "$site")" "$@" </dev/null >"$log" 2>&1 &
    echo $! >"$(state)/$tag.pid"
}

stop_daemon() {
    local tag=$1 pidfile pid i
    pidfile="$(state)/$tag.pid"
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 1; i <= 40; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
}

# Waits (at most ~10 s) until a socket listens in SITE on each ADDR:PORT given.
wait_sockets() {
    local site=$1 i have missing w
    shift
    for ((i = 1; i <= 100; i++)); do
        have=" $(in_ns "$site" ss -Hnlut 2>/dev/null | awk '{printf "%s ", $5}')"
        missing=0
        for w in "$@"; do [[ "$have" == *" $w "* ]] || missing=1; done
        [ "$missing" = 0 ] && return 0
        sleep 0.1
    done
    return 1
}

# --- isolation -------------------------------------------------------------------------

# Refuses when a lab namespace is the machine's own, or has a link that is not loopback, TUN,
# or a veth whose peer is in another namespace of this lab, or a route over anything else.
check_isolation() {
    local own_self own_init site ns ino line ifname peer ok=1 re_name re_peer re_nsid re_dev
    own_self=$(stat -L -c %i /proc/self/ns/net)
    own_init=$(stat -L -c %i /proc/1/ns/net 2>/dev/null || echo "$own_self")
    re_name='^[0-9]+: ([^:@ ]+)'
    re_peer=' link-netns ([^ ]+) '
    re_nsid=' link-netnsid ([0-9]+) '
    re_dev=' dev ([^ ]+)'
    for site in "${SITES[@]}"; do
        ns=$(ns_of "$site")
        [ -e "/run/netns/$ns" ] || { echo "isolation: $ns missing" >&2; return 1; }
        ino=$(stat -L -c %i "/run/netns/$ns")
        if [ "$ino" = "$own_self" ] || [ "$ino" = "$own_init" ]; then
            echo "isolation: $ns is the machine's own namespace" >&2
            return 1
        fi
        local devs=" "
        while read -r line; do
            [[ "$line" =~ $re_name ]] || { echo "isolation: $ns: unreadable link line" >&2; ok=0; continue; }
            ifname=${BASH_REMATCH[1]}
            devs="$devs$ifname "
            if [[ "$line" == *"link/loopback"* ]]; then
                continue
            elif [[ "$line" == *" tun type tun "* ]]; then
                continue
            elif [[ "$line" == *" veth "* ]]; then
                # ip names the peer's namespace when it has a name, else gives its id.
                peer=""
                [[ "$line" =~ $re_peer ]] && peer=${BASH_REMATCH[1]}
                case "$peer" in
                    "$LAB"-cs | "$LAB"-cg | "$LAB"-in | "$LAB"-vg | "$LAB"-vs) ;;
                    "")
                        if [[ "$line" =~ $re_nsid ]]; then
                            echo "isolation: $ns/$ifname leads to an unnamed namespace (nsid ${BASH_REMATCH[1]})" >&2
                        else
                            echo "isolation: $ns/$ifname has its peer in its own namespace" >&2
                        fi
                        ok=0
                        ;;
                    *)
                        echo "isolation: $ns/$ifname leads to namespace $peer, outside the lab" >&2
                        ok=0
                        ;;
                esac
            else
                echo "isolation: $ns/$ifname is a kind of link the lab does not allow" >&2
                ok=0
            fi
        done < <(ip -n "$ns" -d -o link show)
        while read -r line; do
            [[ "$line" =~ $re_dev ]] || continue
            peer=${BASH_REMATCH[1]}
            if [[ "$devs" != *" $peer "* ]]; then
                echo "isolation: $ns has a route over $peer: $line" >&2
                ok=0
            fi
        done < <(ip -n "$ns" route show table all 2>/dev/null)
    done
    [ "$ok" = 1 ] || return 1
}

# --- NATs ------------------------------------------------------------------------------

parse_client_nat() {
    case "$1" in
        masq | random | bydest | bare) ;;
        kxnat:*)
            local k=${1#kxnat:}
            [[ "$k" =~ ^[+-]?[0-9]{1,4}$ ]] && [ "${k#+}" -ge -1000 ] && [ "${k#+}" -le 1000 ] && [ "${k#+}" -ne 0 ] \
                || kx_die "kxnat:K needs K in -1000..1000, not 0"
            ;;
        *) kx_die "unknown client NAT '$1' (masq, random, bydest, kxnat:K, bare)" ;;
    esac
}

parse_console_nat() {
    case "$1" in
        masq | random | bare) ;;
        forward:*)
            [[ "${1#forward:}" =~ ^[0-9]{1,5}(-[0-9]{1,5})?$ ]] || kx_die "forward:PORT[-PORT] expected"
            ;;
        *) kx_die "unknown console NAT '$1' (masq, random, bare, forward:PORT[-PORT])" ;;
    esac
}

# A home router's input rule: from the internet only answers to what the router itself sent.
# Dropped in the input hook, an unasked packet never gets a conntrack entry (entries are kept
# only once a packet has passed every hook), so it holds no port of the NAT.
apply_guard() {
    local site=$1 on=$2
    in_ns "$site" nft -f - <<'EOF'
table inet kxguard
delete table inet kxguard
EOF
    [ "$on" = 1 ] || return 0
    in_ns "$site" nft -f - <<'EOF'
table inet kxguard {
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "wan" ct state established,related accept
        iifname "wan" counter drop
    }
}
EOF
}

apply_client_nat() {
    local mode=$1 rule
    stop_daemon kx-nat
    case "$mode" in
        masq | bare) rule="oifname \"wan\" ip saddr $CLIENT_NET masquerade" ;;
        random) rule="oifname \"wan\" ip saddr $CLIENT_NET masquerade fully-random" ;;
        bydest)
            rule="oifname \"wan\" ip saddr $CLIENT_NET snat to ip daddr map @bydest
        oifname \"wan\" ip saddr $CLIENT_NET masquerade"
            ;;
        kxnat:*) rule="oifname \"wan\" ip saddr $CLIENT_NET ip protocol != udp masquerade" ;;
    esac
    local elements="" i
    for i in 0 1 2 3; do
        elements="$elements${elements:+, }${STUN_ADDRS[$i]} : ${CLIENT_GW_WAN_ALL[$i]}"
    done
    in_ns cg nft -f - <<EOF
table ip kxnat
delete table ip kxnat
table ip kxnat {
    map bydest {
        type ipv4_addr : ipv4_addr
        elements = { $elements }
    }
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        $rule
    }
}
EOF
    if [ "$mode" = bare ]; then apply_guard cg 0; else apply_guard cg 1; fi
    # UDP from the site goes to kx-nat only in its mode; the lookup table is there always.
    ip -n "$(ns_of cg)" rule del pref 100 2>/dev/null || true
    if [[ "$mode" == kxnat:* ]]; then
        local k=${mode#kxnat:}
        k=${k#+}
        start_daemon cg kx-nat "$KX_NAT" --tun kxtun --outside "$CLIENT_GW_WAN" --step "$k"
        local i
        # Up to 15 s: on a loaded machine with several labs starting, 5 s was seen to be too short.
        for ((i = 1; i <= 300; i++)); do
            grep -q "ready on" "$(state)/kx-nat.log" 2>/dev/null && break
            kill -0 "$(cat "$(state)/kx-nat.pid")" 2>/dev/null || break
            sleep 0.05
        done
        grep -q "ready on" "$(state)/kx-nat.log" 2>/dev/null || { cat "$(state)/kx-nat.log" >&2; kx_die "kx-nat did not start"; }
        ip -n "$(ns_of cg)" rule add iif lan ipproto udp lookup 100 pref 100
    fi
    set_env KX_CLIENT_NAT "$mode"
}

apply_console_nat() {
    local mode=$1 post pre=""
    case "$mode" in
        masq | bare) post="oifname \"wan\" ip saddr $CONSOLE_NET masquerade" ;;
        random) post="oifname \"wan\" ip saddr $CONSOLE_NET masquerade fully-random" ;;
        forward:*)
            post="oifname \"wan\" ip saddr $CONSOLE_NET masquerade"
            pre="iifname \"wan\" udp dport ${mode#forward:} dnat to $CONSOLE_ADDR"
            ;;
    esac
    in_ns vg nft -f - <<EOF
table ip kxnat
delete table ip kxnat
table ip kxnat {
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        $pre
    }
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        $post
    }
}
EOF
    if [ "$mode" = bare ]; then apply_guard vg 0; else apply_guard vg 1; fi
    set_env KX_CONSOLE_NAT "$mode"
}

# miniupnpd with the nftables backend; the chains it fills are written here (Debian's
# nft_init.sh needs iptables).
apply_upnp() {
    local on=$1
    stop_daemon miniupnpd
    in_ns cg nft -f - <<'EOF'
table inet kxupnp
delete table inet kxupnp
EOF
    if [ "$on" = 1 ]; then
        in_ns cg nft -f - <<'EOF'
table inet kxupnp {
    chain forward {
        type filter hook forward priority 0; policy accept;
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
EOF
        cat >"$(state)/miniupnpd.conf" <<EOF
ext_ifname=wan
listening_ip=lan
http_port=5000
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=no
notify_interval=60
clean_ruleset_interval=600
uuid=$(cat /proc/sys/kernel/random/uuid)
upnp_table_name=kxupnp
upnp_nat_table_name=kxupnp
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 $CLIENT_NET 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
        start_daemon cg miniupnpd miniupnpd -d -f "$(state)/miniupnpd.conf" -P "$(state)/miniupnpd.daemon.pid"
        # Ready once its SSDP socket listens.
        wait_sockets cg "0.0.0.0%lan:1900" "*%lan:5000" || { cat "$(state)/miniupnpd.log" >&2; kx_die "miniupnpd did not start"; }
    fi
    set_env KX_UPNP "$on"
    set_env KX_UPNP_ROOTDESC_URL "http://$CLIENT_GW_LAN:5000/rootDesc.xml"
}

set_env() {
    local key=$1 value=$2 f
    f="$(state)/env"
    touch "$f"
    grep -v "^$key=" "$f" >"$f.new" || true
    echo "$key=$value" >>"$f.new"
    mv "$f.new" "$f"
}

# --- up / down -------------------------------------------------------------------------

build_lab() {
    local client_nat=$1 console_nat=$2 upnp=$3
    mkdir -p "$(state)/www"
    chmod 700 "$(state)"
    # Written whole at once: `gc` must never read a half-written owner.
    echo "$OWNER $(owner_start "$OWNER")" >"$(state)/owner.new"
    mv -f "$(state)/owner.new" "$(state)/owner"
    echo "$KX_NAT" >"$(state)/kx-nat.path"

    # Test PKI: the HTTPS server's leaf plus any asked for.
    bash "$here/kx-certs.sh" "$PKI" "$LIST_HOST,$LIST_ADDR" "${CERT_HOSTS[@]}" \
        || kx_die "certificates could not be made"

    local hosts=("$LIST_HOST=$LIST_ADDR") i
    for i in 0 1 2 3; do hosts+=("${STUN_HOSTS[$i]}=${STUN_ADDRS[$i]}"); done
    hosts+=("${EXTRA_HOSTS[@]}")
    local site
    for site in "${SITES[@]}"; do ip netns add "$(ns_of "$site")"; done
    kx_write_overlay "$(ns_of cs)" "$PKI/ca.crt" "${hosts[@]}"
    cp -a "/etc/netns/$(ns_of cs)" "/etc/netns/$(ns_of vs)"

    # Each veth pair is made inside a lab namespace with its peer in another: no end is ever
    # in the machine's own namespace.
    ip -n "$(ns_of cs)" link add lan type veth peer name lan netns "$(ns_of cg)"
    ip -n "$(ns_of cg)" link add wan type veth peer name cg netns "$(ns_of in)"
    ip -n "$(ns_of vg)" link add wan type veth peer name vg netns "$(ns_of in)"
    ip -n "$(ns_of vs)" link add lan type veth peer name lan netns "$(ns_of vg)"
    in_ns cg ip tuntap add dev kxtun mode tun
    # Every link is still down, so nothing has been sent: refuse here unless the lab is closed.
    check_isolation || kx_die "the lab is not isolated from the machine's own namespace; refusing to start"

    ip -n "$(ns_of cs)" -batch - <<EOF
link set lo up
link set lan up
addr add $CLIENT_ADDR/24 dev lan
route add default via $CLIENT_GW_LAN
EOF
    {
        echo "link set lo up"
        echo "link set lan up"
        echo "link set wan up"
        echo "link set kxtun up"
        echo "addr add $CLIENT_GW_LAN/24 dev lan"
        for a in "${CLIENT_GW_WAN_ALL[@]}"; do echo "addr add $a/24 dev wan"; done
        echo "route add default via $IN_CLIENT_SIDE"
        echo "route add default dev kxtun table 100"
    } | ip -n "$(ns_of cg)" -batch -
    {
        echo "link set lo up"
        echo "link set cg up"
        echo "link set vg up"
        echo "addr add $IN_CLIENT_SIDE/24 dev cg"
        echo "addr add $IN_CONSOLE_SIDE/24 dev vg"
        for a in "${STUN_ADDRS[@]}" "$LIST_ADDR"; do echo "addr add $a/32 dev lo"; done
    } | ip -n "$(ns_of in)" -batch -
    ip -n "$(ns_of vg)" -batch - <<EOF
link set lo up
link set lan up
link set wan up
addr add $CONSOLE_GW_LAN/24 dev lan
addr add $CONSOLE_GW_WAN/24 dev wan
route add default via $IN_CONSOLE_SIDE
EOF
    ip -n "$(ns_of vs)" -batch - <<EOF
link set lo up
link set lan up
addr add $CONSOLE_ADDR/24 dev lan
route add default via $CONSOLE_GW_LAN
EOF
    for site in cg in vg; do
        in_ns "$site" sh -c 'echo 1 >/proc/sys/net/ipv4/ip_forward;
            for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 >"$f"; done'
    done

    # Addresses and routes are set, no server runs yet: check once more, routes included.
    check_isolation || kx_die "the lab is not isolated from the machine's own namespace; refusing to start"

    cat >"$(state)/env" <<EOF
KX_LAB=$LAB
KX_LAB_STATE=$(state)
KX_NS_CLIENT=$(ns_of cs)
KX_NS_CLIENT_GW=$(ns_of cg)
KX_NS_INTERNET=$(ns_of in)
KX_NS_CONSOLE_GW=$(ns_of vg)
KX_NS_CONSOLE=$(ns_of vs)
KX_CLIENT_ADDR=$CLIENT_ADDR
KX_CLIENT_GW_LAN=$CLIENT_GW_LAN
KX_CLIENT_GW_WAN=$CLIENT_GW_WAN
KX_CLIENT_GW_WAN_ALL=$(IFS=,; echo "${CLIENT_GW_WAN_ALL[*]}")
KX_CONSOLE_ADDR=$CONSOLE_ADDR
KX_CONSOLE_GW_LAN=$CONSOLE_GW_LAN
KX_CONSOLE_GW_WAN=$CONSOLE_GW_WAN
KX_STUN_ADDRS=$(IFS=,; echo "${STUN_ADDRS[*]}")
KX_STUN_PORTS=$(IFS=,; echo "${STUN_PORTS[*]}")
KX_STUN_HOSTS=$(IFS=,; echo "${STUN_HOSTS[*]}")
KX_STUN_LIST_HOST=$LIST_HOST
KX_STUN_LIST_ADDR=$LIST_ADDR
KX_STUN_LIST_URL=https://$LIST_HOST/stun.txt
KX_WWW=$(state)/www
KX_PKI=$PKI
KX_CA=$PKI/ca.crt
EOF

    # STUN: one coturn per port, each on all four addresses.
    local port args
    for port in "${STUN_PORTS[@]}"; do
        args=(turnserver --stun-only --no-auth --no-tls --no-dtls --no-cli --no-tcp --no-rfc5780
            --no-software-attribute --listening-port "$port" --log-file stdout --simple-log
            --pidfile "$(state)/coturn-$port.daemon.pid" --db "$(state)/turndb-$port")
        for a in "${STUN_ADDRS[@]}"; do args+=(-L "$a"); done
        start_daemon in "coturn-$port" "${args[@]}"
    done
    # The STUN list over HTTPS.
    if [ -n "$STUN_LIST" ]; then
        cp "$STUN_LIST" "$(state)/www/stun.txt"
    else
        printf '%s:%s\n' "${STUN_HOSTS[0]}" 3478 "${STUN_HOSTS[1]}" 19302 "${STUN_HOSTS[2]}" 19305 \
            "${STUN_HOSTS[3]}" 3478 >"$(state)/www/stun.txt"
    fi
    local chain=()
    [ -s "$PKI/intermediates.crt" ] && chain=(-cert_chain "$PKI/intermediates.crt")
    (cd "$(state)/www" && start_daemon in https openssl s_server -quiet -WWW -accept "$LIST_ADDR:443" \
        -cert "$PKI/$LIST_HOST.crt" -key "$PKI/$LIST_HOST.key" "${chain[@]}")

    apply_client_nat "$client_nat"
    apply_console_nat "$console_nat"
    apply_upnp "$upnp"

    local want=("$LIST_ADDR:443") a
    for port in "${STUN_PORTS[@]}"; do
        for a in "${STUN_ADDRS[@]}"; do want+=("$a:$port"); done
    done
    wait_sockets in "${want[@]}" || {
        cat "$(state)"/coturn-*.log "$(state)/https.log" >&2
        kx_die "the STUN or HTTPS servers did not start"
    }
}

remove_lab() {
    local site rc=0
    for site in "${SITES[@]}"; do
        kx_remove_ns "$(ns_of "$site")" || rc=1
    done
    rm -rf "$(state)"
    return $rc
}

owner_start() { awk '{print $22}' "/proc/$1/stat" 2>/dev/null || echo 0; }

owner_alive() {
    local f="$KX_STATE_ROOT/$1/owner" pid start
    [ -f "$f" ] || return 1
    read -r pid start <"$f"
    [ -n "$pid" ] && [ -e "/proc/$pid" ] && [ "$(owner_start "$pid")" = "$start" ]
}

# --- main ------------------------------------------------------------------------------

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
kx_need_root
for tool in ip nft openssl turnserver ss; do
    command -v "$tool" >/dev/null || kx_die "'$tool' is missing (make deps installs it)"
done

case "$cmd" in
    up)
        client_nat=masq console_nat=masq upnp=0 PKI="" STUN_LIST="" OWNER=$PPID prefix=kxlab
        EXTRA_HOSTS=() CERT_HOSTS=()
        KX_NAT=${KX_NAT_BIN:-$here/../../build/bin/kx-nat}
        while [ $# -gt 0 ]; do
            case "$1" in
                --client-nat) client_nat=${2:?}; shift 2 ;;
                --console-nat) console_nat=${2:?}; shift 2 ;;
                --upnp) upnp=1; shift ;;
                --host) EXTRA_HOSTS+=("${2:?}"); shift 2 ;;
                --cert-host) CERT_HOSTS+=("${2:?}"); shift 2 ;;
                --pki) PKI=${2:?}; shift 2 ;;
                --stun-list) STUN_LIST=${2:?}; shift 2 ;;
                --kx-nat) KX_NAT=${2:?}; shift 2 ;;
                --owner) OWNER=${2:?}; shift 2 ;;
                *) kx_die "unknown option $1" ;;
            esac
        done
        parse_client_nat "$client_nat"
        parse_console_nat "$console_nat"
        if [[ "$client_nat" == kxnat:* ]]; then
            [ -x "$KX_NAT" ] || kx_die "kx-nat not found at $KX_NAT (build it, or pass --kx-nat)"
        fi
        [ "$upnp" = 0 ] || command -v miniupnpd >/dev/null || kx_die "'miniupnpd' is missing"
        [ -z "$STUN_LIST" ] || [ -r "$STUN_LIST" ] || kx_die "cannot read $STUN_LIST"
        LAB=$(kx_unique_name "$prefix")
        [ -n "$PKI" ] || PKI="$(state)/pki"
        trap 'remove_lab >/dev/null 2>&1 || true' EXIT
        build_lab "$client_nat" "$console_nat" "$upnp"
        trap - EXIT
        cat "$(state)/env"
        ;;
    nat)
        LAB=${1:?}
        shift
        kx_check_name "$LAB"
        [ -f "$(state)/env" ] || kx_die "no lab $LAB"
        KX_NAT=$(cat "$(state)/kx-nat.path" 2>/dev/null || echo "${KX_NAT_BIN:-$here/../../build/bin/kx-nat}")
        while [ $# -gt 0 ]; do
            case "$1" in
                --client-nat) parse_client_nat "${2:?}"; apply_client_nat "$2"; shift 2 ;;
                --console-nat) parse_console_nat "${2:?}"; apply_console_nat "$2"; shift 2 ;;
                --upnp)
                    case "${2:?}" in on) apply_upnp 1 ;; off) apply_upnp 0 ;; *) kx_die "--upnp on|off" ;; esac
                    shift 2
                    ;;
                --kx-nat) KX_NAT=${2:?}; echo "$KX_NAT" >"$(state)/kx-nat.path"; shift 2 ;;
                *) kx_die "unknown option $1" ;;
            esac
        done
        ;;
    check)
        LAB=${1:?}
        kx_check_name "$LAB"
        check_isolation
        ;;
    env)
        LAB=${1:?}
        kx_check_name "$LAB"
        cat "$(state)/env"
        ;;
    down)
        LAB=${1:?}
        kx_check_name "$LAB"
        remove_lab
        ;;
    gc)
        for dir in "$KX_STATE_ROOT"/kx*-*; do
            [ -d "$dir" ] || continue
            LAB=$(basename "$dir")
            owner_alive "$LAB" && continue
            # A lab whose owner is not written yet is being built (by another test): not ours to
            # remove unless it has been left that way for long.
            [ -f "$dir/owner" ] || [ -n "$(find "$dir" -maxdepth 0 -mmin +10)" ] || continue
            kx_log "removing $LAB (its owner is gone)"
            remove_lab || true
        done
        ;;
    *) usage ;;
esac
