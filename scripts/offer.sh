# Sourced by the scripts that run a transfer. start_offer XFEROUT FILE PEER WORKDIR starts
# xferout on FILE with its standard output on descriptor 3, reads the announcement and the
# waiting line, and sets sender_pid, port, announcement and waiting. The port is passed on only
# after the waiting line: xferout announces it before it starts listening.
start_offer() {
  local program=$1 file=$2 peer=$3 dir=$4
  rm -f "$dir/sender.pipe"
  mkfifo "$dir/sender.pipe"
  "$program" "$file" unused "$peer" >"$dir/sender.pipe" &
  sender_pid=$!
  exec 3<"$dir/sender.pipe"
  IFS= read -r announcement <&3
  IFS= read -r waiting <&3
  port=${announcement%% *}
}
