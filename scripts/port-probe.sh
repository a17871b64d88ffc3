# Sourced by the scripts that start a tovara-control: whether a port on
# loopback is taken, whether what holds it is a tovara-control, and which
# program that is. Bash alone (its /dev/tcp), no other tool.

# port_listening HOST PORT: something accepts connections there.
port_listening() {
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/$2"' _ "$1" "$2" 2>/dev/null
}

# is_tovara_control HOST PORT: the program there answers the account
# question only a tovara-control answers, as it answers it (an unknown
# address is not registered and may register), within 3 s.
is_tovara_control() {
  local reply
  reply=$(timeout 3 bash -c '
    exec 3<>"/dev/tcp/$1/$2" || exit 1
    body="{\"email\":\"sonda@tovara.invalid\"}"
    printf "POST /auth/status HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" \
      "$1" "$2" "${#body}" "$body" >&3
    exec head -c 65536 <&3' _ "$1" "$2" 2>/dev/null | tr -d '\r') || return 1
  [[ "$reply" =~ ^HTTP/1\.[01]\ 200 ]] || return 1
  local json=${reply#*$'\n\n'}
  [[ "$json" =~ \"ok\":[[:space:]]*true ]] && [[ "$json" =~ \"registered\":[[:space:]]*false ]] \
    && [[ "$json" =~ \"invited\":[[:space:]]*true ]]
}

# port_holder PORT: "COMMAND LINE (pid N)" of the process listening on the
# TCP port, from /proc; "um programa que não foi possível identificar" when
# the socket belongs to a process this user may not look into.
port_holder() {
  local hex inode fd pid line
  hex=$(printf '%04X' "$1")
  inode=$(awk -v p=":$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p {print $10; exit}' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  if [ -n "$inode" ]; then
    fd=$(find /proc/[0-9]*/fd -lname "socket:\[$inode\]" -print -quit 2>/dev/null)
    if [ -n "$fd" ]; then
      pid=${fd#/proc/}; pid=${pid%%/*}
      line=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)
      echo "${line% } (pid $pid)"
      return
    fi
  fi
  echo "um programa que não foi possível identificar"
}
