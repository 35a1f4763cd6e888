# shellcheck shell=bash
# Debian roots for the checks that run this project on clean Debian machines
# (scripts/check-systemd, scripts/check-fresh-roots): the host's Debian mirrors, and minbase roots
# made with debootstrap and kept as tarballs in the CI cache.
#
# Sourced by bash; the script that sources it defines say (one line to stderr). Settings:
#   KESTRELANE_CI_CACHE            where the tarballs are kept (/var/cache/kestrelane-ci); a
#                                  script may set debian_roots_cache after sourcing instead
#   KESTRELANE_CI_MIRROR           the Debian mirror; by default the one the host's apt sources name
#   KESTRELANE_CI_SECURITY_MIRROR  the Debian security mirror; by default the host's, likewise

debian_roots_cache=${KESTRELANE_CI_CACHE:-/var/cache/kestrelane-ci}
debian_mirror=''
debian_security_mirror=''

# Sets debian_mirror to the URI of the first source in the host's apt sources (in apt's order:
# sources.list, then sources.list.d) carrying a release's own suite, not its -updates, -security
# or -backports, and debian_security_mirror to that of the first carrying a -security suite;
# false when there is no such mirror. apt reads both formats, one-line and deb822, itself
# (options, several URIs, Enabled: no, deb-src): --no-release-info lists every source, also those
# never downloaded. A source whose Release file apt holds is passed over when that file says it
# is not Debian's (a vendor's archive with a plain suite such as "bookworm" or "nodistro").
debian_find_mirrors() {
  debian_mirror=${KESTRELANE_CI_MIRROR:-}
  debian_security_mirror=${KESTRELANE_CI_SECURITY_MIRROR:-}
  if [[ -z $debian_mirror || -z $debian_security_mirror ]] && command -v apt-get >/dev/null; then
    local sources known found=()
    # shellcheck disable=SC2016 # apt's own $(FIELD) placeholders
    sources=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' \
                'Created-By: Packages' 2>/dev/null) || sources=''
    # shellcheck disable=SC2016
    known=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(ORIGIN)' \
              'Created-By: Packages' 2>/dev/null) || known=''
    # shellcheck disable=SC2001 # a prefix on every line
    mapfile -t found < <(
      { sed 's/^/known /' <<<"$known"; sed 's/^/source /' <<<"$sources"; } | awk '
        NF < 3 { next }
        $1 == "known" { origin[$2 " " $3] = $4; next }
        ($2 " " $3) in origin && origin[$2 " " $3] != "Debian" { next }
        { uri = $2; sub(/\/+$/, "", uri) }
        release == "" && $3 ~ /^[a-z]+$/ { release = uri }
        security == "" && $3 ~ /^[a-z]+-security$/ { security = uri }
        END { print release; print security }')
    [[ -n $debian_mirror ]] || debian_mirror=${found[0]:-}
    [[ -n $debian_security_mirror ]] || debian_security_mirror=${found[1]:-}
  fi
  [[ -n $debian_mirror ]]
}

# The tarball of a root: NAME (a path below the cache) with, when there is a RECIPE (a text that
# changes with the way the root is made), the start of the recipe's hash, so that a root kept
# from another recipe is not taken for this one.
debian_root_tarball() {  # name recipe
  local hash=''
  [[ -z $2 ]] || hash=-$(sha256sum <<<"$2" | cut -c1-12)
  echo "$debian_roots_cache/$1$hash.tar.zst"
}

# True when TARBALL is there and, with a MAX_AGE_DAYS, no older than that.
debian_root_current() {  # tarball max-age-days
  [[ -f $1 ]] || return 1
  [[ -z $2 ]] || [[ -z $(find "$1" -mtime "+$2") ]]
}

# Prints the tarball of a minbase root of SUITE with the INCLUDE packages (comma-separated), made
# from debian_mirror (found first when unset) unless a current one is kept. A PREPARE command
# given after the others runs on the made root before it is packed, with the root's directory
# and the making's log file added to its arguments. Kept roots of another recipe of NAME are
# removed. Runs in a subshell of its own, which removes what it leaves half made on any exit.
debian_root() (  # name recipe suite include max-age-days [prepare command...]
  name=$1 recipe=$2 suite=$3 include=$4 max_age=$5
  shift 5
  tarball=$(debian_root_tarball "$name" "$recipe")
  if debian_root_current "$tarball" "$max_age"; then
    echo "$tarball"
    exit 0
  fi
  label=$(basename "$name")
  if [[ -z $debian_mirror ]] && ! debian_find_mirrors; then
    say "$label: the host's apt sources name no Debian archive; set KESTRELANE_CI_MIRROR"
    exit 1
  fi
  mkdir -p "$(dirname "$tarball")" || exit 1
  making=$(mktemp -d "$(dirname "$tarball")/making-$label.XXXXXX") || exit 1
  trap 'rm -rf --one-file-system "$making"' EXIT
  root=$making/root log=$making/making.log start=$SECONDS
  # debootstrap fetches with wget, which reads the proxy from the environment, not apt's.
  apt_proxy=''
  eval "$(apt-config shell apt_proxy Acquire::http::Proxy)"
  [[ -z $apt_proxy ]] || export http_proxy=$apt_proxy
  say "$label: making the root with debootstrap from $debian_mirror"
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$root" "$debian_mirror" \
       >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    say "$label: debootstrap $suite failed"
    exit 1
  fi
  rm -f "$root/var/cache/apt/archives/"*.deb
  if [[ $# -gt 0 ]] && ! "$@" "$root" "$log"; then
    tail -n 30 "$log" >&2
    say "$label: preparing the root failed"
    exit 1
  fi
  tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -I 'zstd -T0 -3' \
    -cf "$making/root.tar.zst" . || exit 1
  mv -f "$making/root.tar.zst" "$tarball" || exit 1
  if [[ -n $recipe ]]; then
    find "$(dirname "$tarball")" -maxdepth 1 -name "$label-*.tar.zst" ! -path "$tarball" -delete
  fi
  say "$label: root made in $((SECONDS - start)) s ($(du -h "$tarball" | cut -f1))"
  echo "$tarball"
)

# Unpacks a root's tarball into DIRECTORY, owners and extended attributes as they were.
debian_root_unpack() {  # tarball directory
  tar -C "$2" --numeric-owner --xattrs --xattrs-include='*' -I zstd -xpf "$1"
}
