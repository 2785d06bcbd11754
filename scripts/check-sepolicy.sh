#!/usr/bin/env bash
# Compiles tavod's SELinux policy (sepolicy/) as a device build would: expands the policy
# files with m4, compiles them with checkpolicy (MLS, policy version 30), which also checks
# every neverallow rule, asks the compiled policy how it labels and what it allows on the
# socket files, checks file_contexts and property_contexts against it, and applies the vendor
# property-name rule to property_contexts.
#
# Twice: against the project's stand-in for the platform (tests/sepolicy/, with its device
# in tests/sepolicy/device/), and against the platform's real policy, a system/sepolicy
# tree (AOSP_SEPOLICY; ../shared/aosp-sepolicy beside the tree when it is there). Against
# the real one: the whole policy as the device's kernel loads it (the platform's public,
# private and vendor policy, tavod's, and a handset's own in tests/sepolicy/integrator/),
# tavod's alone on top of the platform's, the vendor side alone (public and reqd_mask, as a
# vendor partition's build compiles it), and the platform's own vendor property-name check.
# Without a platform tree it says so and runs the stand-in checks alone.
#
# Then shows that the checks are live: each broken copy of the policy below must fail, and
# for the reason it was broken, against each platform it names.
#
# Usage: scripts/check-sepolicy.sh [folder for the build files, default build-sepolicy]
# Environment: AOSP_SEPOLICY, the platform's system/sepolicy; TAVOD_SEPOLICY, another
# policy folder to check instead of sepolicy/ (an older tree's, say: its failures against each
# platform are printed, and no broken copy is made); JOBS, the broken copies compiled at once.
# The policy of the tree before init, vendor_init and the platform's own sockets were let in
# fails against the real platform with "8 neverallow failures occurred":
#   mkdir /tmp/old && git archive 1ee486f~1 sepolicy | tar -x -C /tmp/old &&
#   TAVOD_SEPOLICY=/tmp/old/sepolicy scripts/check-sepolicy.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-sepolicy}
ours=${TAVOD_SEPOLICY:-$top/sepolicy}
standin=$top/tests/sepolicy
integrator=$standin/integrator
jobs=${JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
for tool in m4 checkpolicy sefcontext_compile python3; do
  command -v "$tool" >/dev/null || { echo "check-sepolicy: $tool is missing (scripts/setup-deps.sh)"; exit 1; }
done
aosp=${AOSP_SEPOLICY:-}
if [ -z "$aosp" ] && [ -d "$top/../shared/aosp-sepolicy" ]; then
  aosp=$(cd "$top/../shared/aosp-sepolicy" && pwd)
fi
if [ -n "$aosp" ] && ! [ -f "$aosp/public/te_macros" ]; then
  echo "check-sepolicy: AOSP_SEPOLICY=$aosp holds no platform policy (no public/te_macros)"
  exit 1
fi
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
# the other domains' sockets. @client@ and @proxy@ are a client stack's domain and the proxy
# daemon's on the device compiled (tests/sepolicy/device/ with the stand-in, the handset of
# tests/sepolicy/integrator/ with the real platform). A name-based transition (the proxy's
# socket) is not asked: the policy's query interface computes unnamed ones only.
answer_types=(tavod @client@ @proxy@ tavod_socket_dir tavod_socket tavod_client_socket
              tavod_proxy_socket tavod_state_device)
answers=(
  # kind       source             target              class               answer
  "create      tavod              tavod_socket_dir    sock_file           tavod_socket"
  "create      @client@           tavod_socket_dir    sock_file           tavod_client_socket"
  "allow       @client@           tavod_socket        sock_file           getattr write"
  "allow       @client@           tavod_client_socket sock_file           create getattr setattr unlink"
  "allow       @client@           tavod_proxy_socket  sock_file           -"
  "allow       @client@           tavod               unix_stream_socket  connectto"
  "allow       @proxy@            tavod_proxy_socket  sock_file           create getattr setattr unlink"
  "allow       @proxy@            tavod_socket        sock_file           -"
  "allow       tavod              tavod_socket        sock_file           create getattr setattr unlink"
  "allow       tavod              tavod_client_socket sock_file           getattr unlink"
  "allow       tavod              tavod_proxy_socket  sock_file           getattr write"
  "allow       tavod              @proxy@             unix_stream_socket  connectto"
  "allow       tavod              @client@            unix_stream_socket  -"
  "allow       @client@           tavod_state_device  file                -"
  "allow       @proxy@            tavod_state_device  dir                 -"
)

# The platforms: the folder of their files, and the client and proxy domains of the device
# compiled with them.
declare -A client_of=([standin]=tavod_test_client [aosp]=vendor_modem_logger)
declare -A proxy_of=([standin]=tavod_test_proxy [aosp]=vendor_tavo_proxy)

# device_names <platform> <text>: the text with @client@ and @proxy@ named.
device_names() {
  local t=${2//@client@/${client_of[$1]}}
  printf '%s' "${t//@proxy@/${proxy_of[$1]}}"
}

# check_answers <platform> <initial_sids file> <compiled policy>: asks checkpolicy's query
# mode each question of answers.
check_answers() {
  local platform=$1 sids=$2 policy=$3 i t input="" sid kind src tgt cls want
  declare -A sid_of type_of
  # Each context gets the next free SID after the initial ones, in the order asked.
  sid=$(($(grep -c '^sid ' "$sids") + 1))
  for t in "${answer_types[@]}"; do
    t=$(device_names "$platform" "$t")
    case $t in tavod | "${client_of[$platform]}" | "${proxy_of[$platform]}") input+=$'2\nu:r:'$t$':s0\n' ;;
    *) input+=$'2\nu:object_r:'$t$':s0\n' ;; esac
    sid_of[$t]=$sid
    type_of[$sid]=$t
    sid=$((sid + 1))
  done
  for i in "${answers[@]}"; do
    read -r kind src tgt cls _ <<<"$(device_names "$platform" "$i")"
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
    read -r kind src tgt cls want <<<"$(device_names "$platform" "$i")"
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

# The m4 definitions of a device build (user build, full Treble, launched on API 202504).
m4_defs=(-D mls_num_sens=1 -D mls_num_cats=1024 -D target_arch=arm -D target_build_variant=user
         -D target_full_treble=true -D target_compatible_property=true
         -D target_treble_sysprop_neverallow=true -D target_enforce_sysprop_owner=true
         -D target_exclude_build_test=false -D target_with_asan=false -D target_with_dexpreopt=true
         -D target_with_native_coverage=false
         -D target_requires_insecure_execmem_for_swiftshader=false
         -D target_enforce_debugfs_restriction=true -D target_recovery=false
         -D target_board_api_level=202504)

# aosp_inputs <folder>...: the policy files of the folders in the order of a device build's
# policy.conf: each section's file from every folder that has it, in the folders' order, the
# rules (*.te) of every folder after the attributes.
aosp_inputs() {
  local name d f
  for name in security_classes initial_sids access_vectors global_macros neverallow_macros \
    mls_macros mls_decl mls policy_capabilities te_macros flagging ioctl_defines ioctl_macros \
    attributes '*.te' roles_decl roles users initial_sid_contexts fs_use genfs_contexts \
    port_contexts; do
    if [ "$name" = flagging ]; then
      [ -f "$aosp/flagging/te_macros" ] && echo "$aosp/flagging/te_macros"
      continue
    fi
    for d in "$@"; do
      for f in "$d"/$name; do
        [ -f "$f" ] || continue
        # A copy of the tree without its symbolic links keeps a link as a file holding the
        # path it points to (reqd_mask/security_classes: ../private/security_classes).
        if [ "$(wc -l <"$f")" -eq 0 ] && [[ $(<"$f") =~ ^\.\./[a-z_/]+$ ]] &&
          [ -f "$d/$(<"$f")" ]; then
          f=$d/$(<"$f")
        fi
        echo "$f"
      done
    done
  done
}

# compile <work folder> <policy files>...: policy.conf and policy.30 in the work folder.
compile() {
  local work=$1
  shift
  mkdir -p "$work"
  m4 --fatal-warnings -s "$@" >"$work/policy.conf" 2>"$work/m4.log" || {
    cat "$work/m4.log"
    return 1
  }
  checkpolicy -M -c 30 -o "$work/policy.30" "$work/policy.conf" >"$work/checkpolicy.log" 2>&1 || {
    cat "$work/checkpolicy.log"
    return 1
  }
}

# check_policy <platform> <policy folder> <device folder> <work folder> [alone]: 0 when the
# policy compiles with the platform's and the device's and its contexts hold; otherwise prints
# why and returns 1. With "alone", also tavod's rules on the real platform's without the
# device's (a broken copy needs only the whole: what breaks tavod's alone breaks it too).
check_policy() {
  local platform=$1 dir=$2 device=$3 work=$4 alone=${5:-} sids
  mkdir -p "$work"
  local -a inputs
  if [ "$platform" = standin ]; then
    # The order of a kernel policy's sections; tavod's files and the device's come after
    # the platform's rules, as a device build puts the vendor folders after the platform's.
    inputs=("$standin/security_classes" "$standin/initial_sids" "$standin/access_vectors"
            "$standin/global_macros" "$standin/te_macros" "$standin/mls"
            "$standin/platform.te" "$dir"/*.te "$device"/*.te
            "$standin/roles" "$standin/users" "$standin/initial_sid_contexts"
            "$dir/genfs_contexts")
    sids=$standin/initial_sids
    compile "$work" "${inputs[@]}" || return 1
  else
    sids=$aosp/private/initial_sids
    # tavod's rules alone on the platform's, as a device that names no client yet has them.
    if [ -n "$alone" ]; then
      mapfile -t inputs < <(aosp_inputs "$aosp/public" "$aosp/private" "$aosp/vendor" "$dir")
      compile "$work/alone" "${m4_defs[@]}" "${inputs[@]}" || return 1
    fi
    # The vendor side by itself: the platform's public policy and its mask of required
    # types, as the vendor partition's build compiles it.
    mapfile -t inputs < <(aosp_inputs "$aosp/public" "$aosp/reqd_mask" "$dir")
    compile "$work/vendor" "${m4_defs[@]}" "${inputs[@]}" || return 1
    mapfile -t inputs < <(aosp_inputs "$aosp/public" "$aosp/private" "$aosp/vendor" "$dir" "$device")
    compile "$work" "${m4_defs[@]}" "${inputs[@]}" || return 1
  fi
  cat "$dir/file_contexts" "$device"/file_contexts >"$work/file_contexts" 2>/dev/null || true
  sefcontext_compile -p "$work/policy.30" -o "$work/file_contexts.bin" "$work/file_contexts" \
    >"$work/file_contexts.log" 2>&1 || {
    cat "$work/file_contexts.log"
    return 1
  }
  check_answers "$platform" "$sids" "$work/policy.30" || return 1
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
  # The platform's own check of a vendor property_contexts, with the prefixes of a device
  # launched on API 29 or later.
  if [ "$platform" = aosp ] &&
    ! python3 "$aosp/check_prop_prefix.py" --property-contexts "$dir/property_contexts" --strict \
      --allowed-property-prefix vendor. persist.vendor. ro.vendor. ro.boot. ro.hardware. odm. \
      persist.odm. ro.odm. ctl.vendor. ctl.odm. 'ctl.start$vendor.' 'ctl.stop$vendor.' \
      init.svc.vendor. >"$work/check_prop_prefix.log" 2>&1; then
    echo "check_prop_prefix.py:"
    cat "$work/check_prop_prefix.log"
    bad=1
  fi
  return "$bad"
}

platforms=(standin)
if [ -n "$aosp" ]; then
  platforms+=(aosp)
else
  echo "check-sepolicy: no platform policy (AOSP_SEPOLICY unset, no ../shared/aosp-sepolicy):" \
    "the stand-in checks alone"
fi
declare -A device_of=([standin]=$standin/device [aosp]=$integrator)
declare -A title_of=([standin]="the platform stand-in" [aosp]="the platform's policy in $aosp")

tree_failed=0
for platform in "${platforms[@]}"; do
  echo "check-sepolicy: tavod's policy against ${title_of[$platform]}"
  if ! check_policy "$platform" "$ours" "${device_of[$platform]}" "$out/$platform/tree" alone; then
    echo "check-sepolicy: FAILED on the tree against ${title_of[$platform]}"
    tree_failed=1
  else
    echo "check-sepolicy: the tree passes"
  fi
done
[ "$tree_failed" -eq 0 ] || exit 1
if [ -n "${TAVOD_SEPOLICY:-}" ]; then
  exit 0
fi

# Broken copies: name, the platforms it is compiled against (both, standin or aosp), the
# file changed (sepolicy/<file>, or device/<file> for the device's own policy), the line
# added to it or a sed expression applied to it, and the text the failure must show.
c_name=() c_where=() c_file=() c_how=() c_change=() c_expect=()
negative() {
  c_name+=("$1") c_where+=("$2") c_file+=("$3") c_how+=("$4") c_change+=("$5") c_expect+=("$6")
}

# run_case <platform> <name> <file> <how> <change> <expect>: prints one line of the outcome;
# 0 when the copy was rejected for its reason.
run_case() {
  local platform=$1 name=$2 file=$3 how=$4 change=$5 expect
  expect=$(device_names "$platform" "$6")
  local base=$out/$platform/$name
  mkdir -p "$base/sepolicy" "$base/device"
  cp "$ours"/* "$base/sepolicy/"
  cp "${device_of[$platform]}"/* "$base/device/"
  local orig
  case $file in sepolicy/*) orig=$ours/${file#sepolicy/} ;; *) orig=${device_of[$platform]}/${file#device/} ;; esac
  if [ "$how" = add ]; then
    printf '%s\n' "$change" >>"$base/$file"
  else
    sed -i -e "$change" "$base/$file"
    if cmp -s "$base/$file" "$orig"; then
      echo "check-sepolicy: case $name ($platform) changed nothing"
      return 1
    fi
  fi
  local log=$base/result.log
  if check_policy "$platform" "$base/sepolicy" "$base/device" "$base/work" >"$log" 2>&1; then
    echo "check-sepolicy: case $name ($platform) was accepted"
    return 1
  elif ! grep -qF -- "$expect" "$log"; then
    echo "check-sepolicy: case $name ($platform) failed, but not with \"$expect\":"
    cat "$log"
    return 1
  fi
  echo "check-sepolicy: case $name ($platform) rejected: $(grep -F -m1 -- "$expect" "$log")"
}

negative misspelt_permission both sepolicy/tavod.te sed \
  's/^allow tavod tavod_proxy_domain:unix_stream_socket connectto;/allow tavod tavod_proxy_domain:unix_stream_socket conectto;/' \
  'permission conectto is not defined'
negative undeclared_type both sepolicy/tavod.te sed \
  's/^allow tavod sysfs_tavod_wanif:file/allow tavod sysfs_tavod_wanlf:file/' \
  'unknown type sysfs_tavod_wanlf'
negative reads_default_prop both sepolicy/tavod.te add 'get_prop(tavod, default_prop)' \
  'violated by allow tavod default_prop:file'
negative client_unlinks_listener both sepolicy/tavod.te add \
  'allow tavod_client_domain tavod_socket:sock_file unlink;' \
  'violated by allow @client@ tavod_socket:sock_file { unlink }'
negative client_creates_proxy_socket both sepolicy/tavod.te add \
  'type_transition tavod_client_domain tavod_socket_dir:sock_file tavod_proxy_socket "proxy_tavo_connect_socket";
allow tavod_client_domain tavod_proxy_socket:sock_file create;' \
  'violated by allow @client@ tavod_proxy_socket:sock_file { create }'
negative daemon_writes_client_socket both sepolicy/tavod.te add \
  'allow tavod tavod_client_socket:sock_file write;' \
  'violated by allow tavod tavod_client_socket:sock_file { write }'
negative daemon_connects_to_a_client both sepolicy/tavod.te add \
  'allow tavod tavod_client_domain:unix_stream_socket connectto;' \
  'violated by allow tavod @client@:unix_stream_socket { connectto }'
negative system_domain_as_client both sepolicy/tavod.te add 'typeattribute radio tavod_client_domain;' \
  'violated by allow radio tavod:unix_stream_socket { connectto }'
negative client_file_not_labelled_as_its_own both sepolicy/tavod.te sed \
  '/^type_transition tavod_client_domain /d' \
  'create @client@ tavod_socket_dir:sock_file gives "tavod_socket_dir", not "tavod_client_socket"'
negative proxy_given_the_listener both sepolicy/tavod.te add \
  'allow tavod_proxy_domain tavod_socket:sock_file { getattr write };' \
  'allow @proxy@ tavod_socket:sock_file gives "getattr write", not "-"'
negative unprefixed_property both sepolicy/property_contexts add \
  'persist.tavod.hexdump u:object_r:vendor_tavod_prop:s0 exact string' \
  'persist.tavod.hexdump has no vendor prefix'
negative unprefixed_property_platform_check aosp sepolicy/property_contexts add \
  'persist.tavod.hexdump u:object_r:vendor_tavod_prop:s0 exact string' \
  "vendor's and odm's property_contexts MUST use ONLY vendor-prefixed properties."
negative client_reads_the_record both sepolicy/tavod.te add \
  'allow tavod_client_domain tavod_state_device:file { open read };' \
  'violated by allow @client@ tavod_state_device:file { read open }'
negative unlabelled_daemon_property both sepolicy/property_contexts sed \
  '/^persist\.vendor\.tavod\.proxy_uid /d' \
  'persist.vendor.tavod.proxy_uid, which the daemon reads, has no label'
negative unknown_file_type both sepolicy/file_contexts add \
  '/dev/socket/tavo_extra u:object_r:tavod_extra_socket:s0' 'tavod_extra_socket'
negative daemon_writes_a_device_socket both sepolicy/tavod.te add \
  'allow tavod socket_device:sock_file write;' \
  'violated by allow tavod socket_device:sock_file { write }'
# A handset's rules on a vendor daemon of the platform's that is neither a client nor the
# proxy.
negative daemon_connects_to_another_vendor_daemon aosp device/device.te add \
  'allow tavod hal_camera_default:unix_stream_socket connectto;' \
  'violated by allow tavod hal_camera_default:unix_stream_socket { connectto }'
negative other_domain_relabels_to_a_listener aosp device/device.te add \
  'allow hal_camera_default tavod_socket:sock_file relabelto;' \
  'violated by allow hal_camera_default tavod_socket:sock_file { relabelto }'
# A rule of the platform's that a vendor policy cannot name: only the vendor side alone
# shows it.
negative names_a_private_type aosp sepolicy/tavod.te add \
  'allow tavod prng_seeder_socket:sock_file write;' 'unknown type prng_seeder_socket'
# The neverallows as they were, which what every device's init, vendor_init and domain-wide
# rules grant breaks: the platform's policy rejects them, eight times.
negative neverallows_the_platform_breaks aosp sepolicy/tavod.te add \
  'neverallow { domain -tavod } tavod_socket:sock_file { create rename setattr unlink };
neverallow { domain -tavod_proxy_domain } tavod_proxy_socket:sock_file { create rename setattr };
neverallow tavod { domain -tavod_proxy_domain }:unix_stream_socket connectto;' \
  '8 neverallow failures occurred'
# A handset's own policy that gives one of its client stacks what only the daemon has.
negative integrator_client_removes_listener aosp device/device.te add \
  'allow vendor_ims tavod_socket:sock_file unlink;' \
  'violated by allow vendor_ims tavod_socket:sock_file { unlink }'

failures=0
results=$out/results
mkdir -p "$results"
n=0
for platform in "${platforms[@]}"; do
  for i in "${!c_name[@]}"; do
    [ "${c_where[$i]}" = both ] || [ "${c_where[$i]}" = "$platform" ] || continue
    n=$((n + 1))
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    (run_case "$platform" "${c_name[$i]}" "${c_file[$i]}" "${c_how[$i]}" "${c_change[$i]}" \
      "${c_expect[$i]}" >"$results/$n.log" 2>&1 && touch "$results/$n.ok") &
  done
done
wait
for i in $(seq 1 "$n"); do
  cat "$results/$i.log"
  [ -f "$results/$i.ok" ] || failures=$((failures + 1))
done

if [ "$failures" -ne 0 ]; then
  echo "check-sepolicy: FAILED: $failures broken copies were not rejected as they should be"
  exit 1
fi
echo "check-sepolicy: every broken copy rejected"
