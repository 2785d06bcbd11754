#!/usr/bin/env bash
# Compiles tavod's SELinux policy (sepolicy/) as a device build would, against the project's
# stand-in for the platform's public policy (tests/sepolicy/): expands the policy files with
# m4, compiles them with checkpolicy (MLS, policy version 30), which also checks every
# neverallow rule, asks the compiled policy how it labels and what it allows on the socket
# files, checks file_contexts and property_contexts against it, and applies the vendor
# property-name rule to property_contexts.
#
# Then shows that the check is live: each broken copy of the policy below must fail, and for
# the reason it was broken.
#
# Usage: scripts/check-sepolicy.sh [folder for the build files, default build-sepolicy]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-sepolicy}
standin=$top/tests/sepolicy
for tool in m4 checkpolicy sefcontext_compile; do
  command -v "$tool" >/dev/null || { echo "check-sepolicy: $tool is missing (scripts/setup-deps.sh)"; exit 1; }
done
rm -rf "$out"
mkdir -p "$out"

# The property-name prefixes a vendor property_contexts may use on a device launched on
# API 29 or later.
vendor_prefixes=(vendor. ro.vendor. persist.vendor. odm. ro.odm. persist.odm. ro.boot.
                 ro.hardware. ro.board. ctl.vendor. ctl.odm. ctl.start\$vendor. ctl.stop\$vendor.
                 ctl.restart\$vendor. ctl.start\$odm. ctl.stop\$odm. ctl.restart\$odm.
                 init.svc.vendor. init.svc.odm.)

# What the compiled policy must answer: the type a socket file gets from the domain that
# creates it in a listener directory, and what each domain may do to the socket files and to
# the other domains' sockets. tavod_test_client and tavod_test_proxy are the stand-in device's
# client stack and proxy daemon. A name-based transition (the proxy's socket) is not asked:
# the policy's query interface computes unnamed ones only.
answer_types=(tavod tavod_test_client tavod_test_proxy tavod_socket_dir tavod_socket
              tavod_client_socket tavod_proxy_socket tavod_state_device)
answers=(
  # kind       source             target              class               answer
  "create      tavod              tavod_socket_dir    sock_file           tavod_socket"
  "create      tavod_test_client  tavod_socket_dir    sock_file           tavod_client_socket"
  "allow       tavod_test_client  tavod_socket        sock_file           getattr write"
  "allow       tavod_test_client  tavod_client_socket sock_file           create getattr setattr unlink"
  "allow       tavod_test_client  tavod_proxy_socket  sock_file           -"
  "allow       tavod_test_client  tavod               unix_stream_socket  connectto"
  "allow       tavod_test_proxy   tavod_proxy_socket  sock_file           create getattr setattr unlink"
  "allow       tavod_test_proxy   tavod_socket        sock_file           -"
  "allow       tavod              tavod_socket        sock_file           create getattr setattr unlink"
  "allow       tavod              tavod_client_socket sock_file           getattr unlink"
  "allow       tavod              tavod_proxy_socket  sock_file           getattr write"
  "allow       tavod              tavod_test_proxy    unix_stream_socket  connectto"
  "allow       tavod              tavod_test_client   unix_stream_socket  -"
  "allow       tavod_test_client  tavod_state_device  file                -"
  "allow       tavod_test_proxy   tavod_state_device  dir                 -"
)

# check_answers <compiled policy>: asks checkpolicy's query mode each question of answers.
check_answers() {
  local policy=$1 i t input="" sid kind src tgt cls want
  declare -A sid_of type_of
  # Each context gets the next free SID after the initial ones, in the order asked.
  sid=$(($(grep -c '^sid ' "$standin/initial_sids") + 1))
  for t in "${answer_types[@]}"; do
    case $t in tavod | tavod_test_*) input+=$'2\nu:r:'$t$':s0\n' ;; *) input+=$'2\nu:object_r:'$t$':s0\n' ;; esac
    sid_of[$t]=$sid
    type_of[$sid]=$t
    sid=$((sid + 1))
  done
  for i in "${answers[@]}"; do
    read -r kind src tgt cls _ <<<"$i"
    [ "$kind" = create ] && input+="3"$'\n' || input+="0"$'\n'
    input+="${sid_of[$src]}"$'\n'"${sid_of[$tgt]}"$'\n'"$cls"$'\n'
  done
  input+=$'q\n'
  local -a got
  mapfile -t got < <(printf '%s' "$input" | checkpolicy -M -b -d "$policy" 2>&1 |
    grep -oE '(sid [0-9]+|allowed \{[^}]*\})$' | tail -n "${#answers[@]}")
  if [ "${#got[@]}" -ne "${#answers[@]}" ]; then
    echo "policy answers: checkpolicy answered ${#got[@]} of ${#answers[@]} questions"
    return 1
  fi
  local n=0 bad=0 have
  for i in "${answers[@]}"; do
    read -r kind src tgt cls want <<<"$i"
    if [ "$kind" = create ]; then
      have=${type_of[${got[$n]#sid }]:-${got[$n]}}
    else
      have=${got[$n]#allowed \{}
      have=${have%\}}
      have=$(tr ' ' '\n' <<<"$have" | sort | xargs)
      [ -n "$have" ] || have=-
      want=$(tr ' ' '\n' <<<"$want" | sort | xargs)
    fi
    if [ "$have" != "$want" ]; then
      echo "policy answers: $kind $src $tgt:$cls gives \"$have\", not \"$want\""
      bad=1
    fi
    n=$((n + 1))
  done
  return "$bad"
}

# check_policy <policy folder> <work folder>: 0 when the policy compiles and its contexts
# hold; otherwise prints why and returns 1.
check_policy() {
  local dir=$1 work=$2
  mkdir -p "$work"
  # The order of a kernel policy's sections; tavod's files and the device's come after the
  # platform's rules, as a device build puts the vendor folders after the platform's.
  m4 --fatal-warnings -s \
    "$standin/security_classes" "$standin/initial_sids" "$standin/access_vectors" \
    "$standin/global_macros" "$standin/te_macros" "$standin/mls" \
    "$standin/platform.te" "$dir"/*.te "$standin/device.te" \
    "$standin/roles" "$standin/users" "$standin/initial_sid_contexts" \
    "$dir/genfs_contexts" >"$work/policy.conf" 2>"$work/m4.log" || {
    cat "$work/m4.log"
    return 1
  }
  checkpolicy -M -c 30 -o "$work/policy.30" "$work/policy.conf" >"$work/checkpolicy.log" 2>&1 || {
    cat "$work/checkpolicy.log"
    return 1
  }
  sefcontext_compile -p "$work/policy.30" -o "$work/file_contexts.bin" "$dir/file_contexts" \
    >"$work/file_contexts.log" 2>&1 || {
    cat "$work/file_contexts.log"
    return 1
  }
  check_answers "$work/policy.30" || return 1
  # property_contexts: "name context [prefix|exact [type]]"; each context is checked against
  # the policy in the form of a file_contexts line, each name against the vendor prefixes.
  local bad=0 name ctx match kind rest p ok
  : >"$work/property_names.fc"
  while read -r name ctx match kind rest; do
    case $name in '' | '#'*) continue ;; esac
    if [ -z "$ctx" ] || [ -n "$rest" ] ||
      { [ -n "$match" ] && [ "$match" != exact ] && [ "$match" != prefix ]; } ||
      { [ -n "$kind" ] && ! [[ $kind =~ ^(string|bool|int|uint|double|size|enum)$ ]]; }; then
      echo "property_contexts: malformed line for $name"
      bad=1
      continue
    fi
    ok=0
    for p in "${vendor_prefixes[@]}"; do
      [ "${name#"$p"}" != "$name" ] && ok=1
    done
    if [ "$ok" -eq 0 ]; then
      echo "property_contexts: $name has no vendor prefix (vendor., persist.vendor., ro.vendor., ...)"
      bad=1
    fi
    printf '/%s %s\n' "$name" "$ctx" >>"$work/property_names.fc"
  done <"$dir/property_contexts"
  # Every vendor property the daemon reads has a line of its own: an unlabelled one falls to
  # a type the daemon's domain may not read, and on the device it reads as unset.
  for name in $(grep -rhoE '"(persist\.vendor|ro\.vendor|vendor)\.[a-z0-9_.]+"' \
    "$top"/frontend "$top"/platform "$top"/src | tr -d '"' | sort -u); do
    if ! grep -qE "^${name//./\\.}[[:space:]]" "$dir/property_contexts"; then
      echo "property_contexts: $name, which the daemon reads, has no label"
      bad=1
    fi
  done
  sefcontext_compile -p "$work/policy.30" -o "$work/property_contexts.bin" \
    "$work/property_names.fc" >"$work/property_contexts.log" 2>&1 || {
    cat "$work/property_contexts.log"
    bad=1
  }
  return "$bad"
}

echo "check-sepolicy: tavod's policy against the platform stand-in"
if ! check_policy "$top/sepolicy" "$out/tree"; then
  echo "check-sepolicy: FAILED on the tree"
  exit 1
fi
echo "check-sepolicy: the tree passes"

# Broken copies: name, file of the copy, the line added to it or a sed expression applied to
# it, and the text the failure must show.
failures=0
negative() {
  local name=$1 file=$2 how=$3 change=$4 expect=$5
  local dir=$out/$name/sepolicy
  mkdir -p "$dir"
  cp "$top"/sepolicy/* "$dir/"
  if [ "$how" = add ]; then
    printf '%s\n' "$change" >>"$dir/$file"
  else
    sed -i -e "$change" "$dir/$file"
    if cmp -s "$dir/$file" "$top/sepolicy/$file"; then
      echo "check-sepolicy: case $name changed nothing"
      failures=$((failures + 1))
      return
    fi
  fi
  local log=$out/$name/result.log
  if check_policy "$dir" "$out/$name/work" >"$log" 2>&1; then
    echo "check-sepolicy: case $name was accepted"
    failures=$((failures + 1))
  elif ! grep -qF -- "$expect" "$log"; then
    echo "check-sepolicy: case $name failed, but not with \"$expect\":"
    cat "$log"
    failures=$((failures + 1))
  else
    echo "check-sepolicy: case $name rejected: $(grep -F -m1 -- "$expect" "$log")"
  fi
}

negative misspelt_permission tavod.te sed \
  's/^allow tavod tavod_proxy_domain:unix_stream_socket connectto;/allow tavod tavod_proxy_domain:unix_stream_socket conectto;/' \
  'permission conectto is not defined'
negative undeclared_type tavod.te sed \
  's/^allow tavod sysfs_tavod_wanif:file/allow tavod sysfs_tavod_wanlf:file/' \
  'unknown type sysfs_tavod_wanlf'
negative reads_default_prop tavod.te add 'get_prop(tavod, default_prop)' \
  'violated by allow tavod default_prop:file'
negative client_unlinks_listener tavod.te add \
  'allow tavod_client_domain tavod_socket:sock_file unlink;' \
  'violated by allow tavod_test_client tavod_socket:sock_file { unlink }'
negative client_creates_proxy_socket tavod.te add \
  'type_transition tavod_client_domain tavod_socket_dir:sock_file tavod_proxy_socket "proxy_tavo_connect_socket";
allow tavod_client_domain tavod_proxy_socket:sock_file create;' \
  'violated by allow tavod_test_client tavod_proxy_socket:sock_file { create }'
negative daemon_writes_client_socket tavod.te add \
  'allow tavod tavod_client_socket:sock_file write;' \
  'violated by allow tavod tavod_client_socket:sock_file { write }'
negative daemon_connects_to_a_client tavod.te add \
  'allow tavod tavod_client_domain:unix_stream_socket connectto;' \
  'violated by allow tavod tavod_test_client:unix_stream_socket { connectto }'
negative system_domain_as_client tavod.te add 'typeattribute radio tavod_client_domain;' \
  'violated by allow radio tavod:unix_stream_socket { connectto }'
negative client_file_not_labelled_as_its_own tavod.te sed \
  '/^type_transition tavod_client_domain /d' \
  'create tavod_test_client tavod_socket_dir:sock_file gives "tavod_socket_dir", not "tavod_client_socket"'
negative proxy_given_the_listener tavod.te add \
  'allow tavod_proxy_domain tavod_socket:sock_file { getattr write };' \
  'allow tavod_test_proxy tavod_socket:sock_file gives "getattr write", not "-"'
negative unprefixed_property property_contexts add \
  'persist.tavod.hexdump u:object_r:vendor_tavod_prop:s0 exact string' \
  'persist.tavod.hexdump has no vendor prefix'
negative client_reads_the_record tavod.te add \
  'allow tavod_client_domain tavod_state_device:file { open read };' \
  'violated by allow tavod_test_client tavod_state_device:file { read open }'
negative unlabelled_daemon_property property_contexts sed \
  '/^persist\.vendor\.tavod\.proxy_uid /d' \
  'persist.vendor.tavod.proxy_uid, which the daemon reads, has no label'
negative unknown_file_type file_contexts add \
  '/dev/socket/tavo_extra u:object_r:tavod_extra_socket:s0' 'tavod_extra_socket'

if [ "$failures" -ne 0 ]; then
  echo "check-sepolicy: FAILED: $failures broken copies were not rejected as they should be"
  exit 1
fi
echo "check-sepolicy: every broken copy rejected"
