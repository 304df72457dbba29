#!/usr/bin/env bash
# Signs the setup's exe with Authenticode (SHA-256) through osslsigncode, with
# an RFC 3161 time stamp so that the signature stays valid after the
# certificate expires, and verifies the result before it says it is done.
#
#   sign-exe.sh --cert CHAIN.pem --key KEY.pem [--timestamp URL] [--ca ROOTS.pem] IN OUT
#   sign-exe.sh --pkcs12 FILE [--timestamp URL] [--ca ROOTS.pem] IN OUT
#
# CHAIN.pem: the publisher's certificate first, then the intermediates. A
# password (of the PKCS#12 file, or of an encrypted KEY.pem) comes from the
# environment variable VELMORIN_SIGN_PASSWORD only: a command line is visible
# to every user of the machine. ROOTS.pem: the roots the verification trusts,
# for the publisher's chain and the time stamp's (default: the system's).
#
# IN is only read. OUT appears only when the signed exe verified; it is never
# IN itself, under any name. A refusal leaves every file as it was.
# Exit codes: 0 signed and verified, 1 refused, 2 usage.
set -euo pipefail

me=sign-exe
usage() {
  echo "usage: sign-exe.sh --cert CHAIN.pem --key KEY.pem [--timestamp URL] [--ca ROOTS.pem] IN OUT" >&2
  echo "       sign-exe.sh --pkcs12 FILE [--timestamp URL] [--ca ROOTS.pem] IN OUT" >&2
  echo "       (a password comes from VELMORIN_SIGN_PASSWORD, never from the command line)" >&2
  exit 2
}
refuse() {
  echo "$me: $*" >&2
  exit 1
}

cert="" key="" p12="" tsa="" roots=/etc/ssl/certs/ca-certificates.crt
files=()
while [ $# -gt 0 ]; do
  case $1 in
    --cert | --key | --pkcs12 | --timestamp | --ca)
      [ $# -ge 2 ] || usage
      case $1 in
        --cert) cert=$2 ;;
        --key) key=$2 ;;
        --pkcs12) p12=$2 ;;
        --timestamp) tsa=$2 ;;
        --ca) roots=$2 ;;
      esac
      shift 2
      ;;
    --pass* | --password*)
      echo "$me: the password is read from VELMORIN_SIGN_PASSWORD only, never from the command line" >&2
      usage
      ;;
    -*) usage ;;
    *)
      files+=("$1")
      shift
      ;;
  esac
done
[ ${#files[@]} -eq 2 ] || usage
in=${files[0]} out=${files[1]}
if [ -n "$p12" ]; then
  [ -z "$cert" ] && [ -z "$key" ] || usage
else
  [ -n "$cert" ] && [ -n "$key" ] || usage
fi

# The password stays in this shell: unset, the variable reaches no child, and
# the children read it from a pipe (never a file, never an argument; printf
# is a builtin, so no process carries it in its arguments either).
pw=${VELMORIN_SIGN_PASSWORD-}
if [ -n "$p12" ] && [ -z "${VELMORIN_SIGN_PASSWORD+set}" ]; then
  refuse "--pkcs12 $p12: set its password in the environment variable VELMORIN_SIGN_PASSWORD"
fi
unset VELMORIN_SIGN_PASSWORD

[ -f "$in" ] && [ -r "$in" ] || refuse "cannot read $in"
# -ef compares device and inode, so a symbolic or hard link to IN, or a path
# through another folder, counts as IN.
if [ -e "$out" ] && [ "$in" -ef "$out" ]; then
  refuse "$out is $in itself: the signed exe goes to a new file and $in stays as it is; name another OUT"
fi
[ ! -d "$out" ] || refuse "$out is a folder; OUT names the signed exe"
outdir=$(dirname -- "$out")
[ -d "$outdir" ] && [ -w "$outdir" ] || refuse "cannot write into $outdir"
[ -r "$roots" ] || refuse "cannot read the trusted roots $roots (--ca)"
command -v osslsigncode >/dev/null || refuse "osslsigncode is not installed (scripts/setup.sh installs it)"

# openssl's -passin: the pipe on fd 3, or the empty password (openssl reads
# no empty password from a pipe, and an empty one is no secret).
passin() {
  if [ -n "$pw" ]; then echo fd:3; else echo pass:; fi
}

# What osslsigncode and openssl said, without OpenSSL's stack of error lines.
said() {
  grep -v -E '^[0-9A-F]+:error:|^(Succeeded|Failed|Connecting to .*|Use the "-t" option.*|Unable to set .*)$|^\s*$' "$1" |
    head -n 5 | sed 's/^/  /' >&2 || true
}

# The key must be the certificate's: osslsigncode would take any certificate
# of the chain that matches, or fail with a cryptic message.
if [ -n "$p12" ]; then
  [ -r "$p12" ] || refuse "cannot read $p12"
  leaf=$(openssl pkcs12 -in "$p12" -nokeys -clcerts -passin "$(passin)" 2>/dev/null 3< <(printf '%s' "$pw")) ||
    refuse "cannot open $p12: not a PKCS#12 file, or VELMORIN_SIGN_PASSWORD is not its password"
  key_pub=$(openssl pkcs12 -in "$p12" -nocerts -nodes -passin "$(passin)" 2>/dev/null 3< <(printf '%s' "$pw") |
    openssl pkey -pubout 2>/dev/null) || refuse "$p12 holds no private key"
  what="the certificate in $p12"
else
  [ -r "$cert" ] || refuse "cannot read $cert"
  [ -r "$key" ] || refuse "cannot read $key"
  leaf=$(openssl x509 -in "$cert" 2>/dev/null) || refuse "$cert holds no PEM certificate"
  key_pub=$(openssl pkey -in "$key" -pubout -passin "$(passin)" 2>/dev/null 3< <(printf '%s' "$pw")) ||
    refuse "cannot read the private key $key (an encrypted key takes its password from VELMORIN_SIGN_PASSWORD)"
  what="the certificate $cert"
fi
cert_pub=$(printf '%s\n' "$leaf" | openssl x509 -noout -pubkey 2>/dev/null) ||
  refuse "no certificate in $what"
subject=$(printf '%s\n' "$leaf" | openssl x509 -noout -subject -nameopt compat 2>/dev/null | sed 's/^subject=//')
if [ "$key_pub" != "$cert_pub" ]; then
  refuse "${key:-the key in $p12} is not the key of $what ($subject); nothing signed"
fi

# Signed into a private folder beside OUT, moved into place only once it
# verified: OUT is never half written, and stays as it was on a refusal.
work=$(mktemp -d "$outdir/.sign-exe.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
args=(sign -h sha256 -n "Velmorin Builder setup")
if [ -n "$pw" ]; then
  args+=(-readpass /dev/fd/3)
fi
if [ -n "$p12" ]; then
  args+=(-pkcs12 "$p12")
else
  args+=(-certs "$cert" -key "$key")
fi
if [ -n "$tsa" ]; then
  args+=(-ts "$tsa")
fi
if ! osslsigncode "${args[@]}" -in "$in" -out "$work/signed.exe" </dev/null >"$work/sign.log" 2>&1 3< <(printf '%s' "$pw"); then
  if grep -q "timestamping failed" "$work/sign.log"; then
    echo "$me: no time stamp from $tsa; nothing signed, $out not written:" >&2
  else
    echo "$me: osslsigncode could not sign $in; $out not written:" >&2
  fi
  said "$work/sign.log"
  exit 1
fi

# The check a user's Windows makes: the digest over the file, the chain up to
# a trusted root, and the time stamp's own signature.
if ! osslsigncode verify -in "$work/signed.exe" -CAfile "$roots" -TSA-CAfile "$roots" >"$work/verify.log" 2>&1; then
  echo "$me: the signed exe does not verify against $roots (--ca names the roots to trust); $out not written:" >&2
  grep -o -E '(Signature|Timestamp Server Signature) verification: failed|Verify error:.*' "$work/verify.log" |
    awk '!seen[$0]++' | sed 's/^/  /' >&2 || true
  exit 1
fi
stamp=""
if [ -n "$tsa" ]; then
  grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log" ||
    refuse "the time stamp from $tsa does not verify against $roots (--ca names the roots to trust, the time-stamp authority's among them); $out not written"
  stamp=$(sed -n 's/^\s*Timestamp time: //p' "$work/verify.log" | head -n 1)
fi
# The signature covers IN's bytes and nothing else: taken off, IN is left.
osslsigncode remove-signature -in "$work/signed.exe" -out "$work/unsigned.exe" >/dev/null 2>&1 &&
  cmp -s "$work/unsigned.exe" "$in" ||
  refuse "the signed exe without its signature is not $in; $out not written"

chmod --reference="$in" "$work/signed.exe"
mv -f -T "$work/signed.exe" "$out"
echo "$out: signed by $subject (Authenticode, SHA-256)"
if [ -n "$stamp" ]; then
  echo "  time stamp: $stamp, from $tsa"
else
  echo "  no time stamp (no --timestamp): the signature is valid only until the certificate expires"
fi
echo "  verified against $roots: digest, certificate chain${stamp:+ and time stamp} ok"
