# Bash completion for kovran and kovran-device. Installed under both names, so that either
# command loads it on demand; each program's package holds its own copy.

_kovran_speeds="1200 2400 4800 9600 19200 38400 57600 115200 230400 250000 460800 921600"
# What each option takes: "port", "file", "number" (nothing to offer), "" for no value, or
# the words of a set. A new option is one more entry.
declare -gA _kovran_options=(
  [-h]="" [--help]="" [-V]="" [--version]="" [--explain]="" [--list-ports]="" [--json]=""
  [-p]=port [--port]=port [-t]=number [--timeout]=number [--report]=file
  [-b]="$_kovran_speeds" [--baud]="$_kovran_speeds" [--framing]="$(echo {8,7,6,5}{N,E,O}{1,2})"
  [--flow]="none rtscts"
  [--report-append]=file [--wait]="" [--retry]=number [--repeat]=""
)
declare -gA _kovran_device_options=(
  [-h]="" [--help]="" [-V]="" [--version]=""
  [--port]=port [--output]=file [--count]=number [--quiet-ms]=number [--rate]=number
  [--burst]=number [--noise]=number [--hangup-after]=number [--retry-ms]=number
)
# Where the device tree is looked for; a test points it at a tree of its own.
_kovran_root=${_kovran_root-}

# The serial ports a user may mean: COM1 to COM4, the stable names udev makes, the tty nodes
# with hardware behind them, and the network forms.
_kovran_ports() {
  local node name
  printf '%s\n' COM1 COM2 COM3 COM4 rfc2217:// socket://
  for node in "$_kovran_root"/dev/serial/by-id/* "$_kovran_root"/dev/serial/by-path/*; do
    [[ -e $node ]] && printf '%s\n' "${node#"$_kovran_root"}"
  done
  for node in "$_kovran_root"/sys/class/tty/*/device; do
    [[ -e $node ]] || continue
    name=${node%/device}
    name=${name##*/}
    [[ -e $_kovran_root/dev/$name ]] && printf '/dev/%s\n' "$name"
  done
}

# Replies for `kind` that start with `word`.
_kovran_values() {
  local kind=$1 word=$2 candidate
  case $kind in
    number) return ;;
    file) compgen -f -- "$word" ;;
    port)
      {
        while IFS= read -r candidate; do
          [[ $candidate == "$word"* ]] && printf '%s\n' "$candidate"
        done < <(_kovran_ports)
        # Under /dev only the folders beside the ports: its other nodes are no serial lines.
        if [[ $word == */* ]]; then
          local what=-f
          [[ $word == /dev/* ]] && what=-d
          while IFS= read -r candidate; do
            printf '%s\n' "${candidate#"$_kovran_root"}"
          done < <(compgen "$what" -- "$_kovran_root$word")
        fi
      } | sort -u
      ;;
    *) compgen -W "$kind" -- "$word" ;;
  esac
}

# The shared completer; `options` names the table of the command being completed. The word
# is read from the line itself, so "--port=COM" and "rfc2217://h" complete whole whatever
# COMP_WORDBREAKS splits them into; the replies are then cut to the part bash replaces.
_kovran_complete() {
  local -n options=$1
  local line=${COMP_LINE:0:COMP_POINT} whole value previous kind reply
  local -a before replies=()
  whole=${line##*[[:space:]]}
  value=$whole
  read -ra before <<<"${line%"$whole"}"
  previous=${before[${#before[@]} - 1]-}
  if [[ " ${before[*]:1} " == *" -- "* ]]; then
    kind=file
  elif [[ $whole == --*=* && -n ${options[${whole%%=*}]-} ]]; then
    kind=${options[${whole%%=*}]}
    value=${whole#*=}
  elif [[ -n ${options[$previous]-} ]]; then
    kind=${options[$previous]}
  elif [[ $whole == -* ]]; then
    kind="${!options[*]}"
  else
    kind=file
  fi
  while IFS= read -r reply; do
    replies+=("${whole%"$value"}$reply")
  done < <(_kovran_values "$kind" "$value")
  if [[ $kind == file || ($kind == port && $value == */*) ]]; then
    compopt -o filenames 2>/dev/null
  fi
  if [[ ${#replies[@]} -eq 1 && ${replies[0]} == *// ]]; then
    compopt -o nospace 2>/dev/null
  fi
  _kovran_cut_to_bash_word "$whole" "${replies[@]}"
}

# Bash replaces only its own current word, the text after the last word break ("=", ":"), so
# the part of the whole word before it is taken off each reply.
_kovran_cut_to_bash_word() {
  local whole=$1 reply bashWord=${COMP_WORDS[COMP_CWORD]-}
  shift
  [[ $bashWord == "=" || $bashWord == ":" ]] && bashWord=""
  local cut=${whole%"$bashWord"}
  COMPREPLY=()
  for reply in "$@"; do
    COMPREPLY+=("${reply#"$cut"}")
  done
}

_kovran() { _kovran_complete _kovran_options; }
_kovran_device() { _kovran_complete _kovran_device_options; }
complete -F _kovran kovran
complete -F _kovran_device kovran-device
