# bash completion for kortel, the Modbus RTU bus scanner.
#
# Options are completed after a dash (the long ones after two), the baud
# rates that the line can be set to after -b, the usual data formats after
# -d, file names after --capture, the tables after --map-tables, the
# framings after --framing, and serial devices (with ordinary files) for the
# ports: after -p, where each element of a comma list is completed, and for
# every argument after the options. The options end, as for kortel itself,
# at the first argument that is not an option or after "--"; everything
# after that is a port.
#
# The script works in a plain bash; where the bash-completion package is
# loaded, its helpers keep paths that contain colons in one word.

_kortel_options='-p -b -d -f -t -o -r -c -T -B -D -S -R -v -h'
# Long options that take a value end in "=" here; the value may also be the
# next word.
_kortel_long_options='--exceptions --input-registers --retries= --identify --trace --json
--bauds= --formats= --all-settings --framing= --rs485 --passive --listen-time= --parallel
--capture= --map --map-tables= --map-range= --help --version'
_kortel_bauds='1200 2400 4800 9600 19200 38400 57600 115200'
_kortel_formats='8N1 8E1 8O1 7E1 7O1 8N2'
_kortel_list_bauds='1200 2400 4800 9600 19200 38400 57600 115200 230400 460800 921600'
_kortel_list_formats='8N1 8E1 8O1 8N2 7N1 7E1 7O1 7N2 7E2 7O2 8E2 8O2'
_kortel_map_tables='holding input coils discrete'
# Each framing alone, and both in either order.
_kortel_framings='rtu ascii rtu,ascii ascii,rtu'

# Adds to COMPREPLY the serial devices and the files that begin with $2, each
# preceded by $1 (the part of a -p list before the element being completed).
_kortel_ports()
{
    local head=$1 part=$2 path
    local -A seen=()
    local -a found=()
    for path in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/ttyAMA*; do
        [[ -e $path && $path == "$part"* ]] || continue
        seen[$path]=1
        found+=("$path")
    done
    local IFS=$'\n'
    for path in $(compgen -f -- "$part"); do
        [[ -n ${seen[$path]-} ]] && continue
        seen[$path]=1
        found+=("$path")
    done
    for path in "${found[@]}"; do
        COMPREPLY+=("$head$path")
    done
    # A gateway on the network is a port too; its host is the user's to type.
    for path in tcp:// rtu-over-tcp://; do
        if [[ -n $part && $path == "$part"* && $part != *//* ]]; then
            COMPREPLY+=("$head$path")
            compopt -o nospace 2>/dev/null
        fi
    done
    # Let readline add a slash to directories and quote what needs it.
    compopt -o filenames 2>/dev/null
    return 0
}

# Adds to COMPREPLY the files and directories that begin with $2, each
# preceded by $1: where a capture file may go.
_kortel_files()
{
    local head=$1 part=$2 path
    local IFS=$'\n'
    for path in $(compgen -f -- "$part"); do
        COMPREPLY+=("$head$path")
    done
    compopt -o filenames 2>/dev/null
    return 0
}

# Completes $3, the value of option letter $1, each candidate preceded by $2
# (the option itself when the value is attached to it, as in -b96).
_kortel_value()
{
    local letter=$1 head=$2 value=$3 word
    case $letter in
        b) for word in $(compgen -W "$_kortel_bauds" -- "$value"); do
               COMPREPLY+=("$head$word")
           done ;;
        d) for word in $(compgen -W "$_kortel_formats" -- "$value"); do
               COMPREPLY+=("$head$word")
           done ;;
        p) if [[ $value == *,* ]]; then
               _kortel_ports "$head${value%,*}," "${value##*,}"
           else
               _kortel_ports "$head" "$value"
           fi ;;
        B) _kortel_list "$head" "$value" "$_kortel_list_bauds" ;;
        F) _kortel_list "$head" "$value" "$_kortel_list_formats" ;;
        C) _kortel_files "$head" "$value" ;;
        M) _kortel_list "$head" "$value" "$_kortel_map_tables" ;;
        G) for word in $(compgen -W "$_kortel_framings" -- "$value"); do
               COMPREPLY+=("$head$word")
           done ;;
        *) ;; # numbers: nothing to offer
    esac
}

# Completes the last element of the comma list $2 with the words of $3, each
# candidate preceded by $1 and the elements before it.
_kortel_list()
{
    local head=$1 value=$2 words=$3 word before=''
    [[ $value == *,* ]] && before=${value%,*},
    for word in $(compgen -W "$words" -- "${value##*,}"); do
        COMPREPLY+=("$head$before$word")
    done
    compopt -o nospace 2>/dev/null
}

# The long option that `$1` names, whole or by a beginning that names one
# alone (as getopt_long takes it), with "=" when it takes a value; empty if
# none.
_kortel_long_option()
{
    local name=${1%%=*} option match='' count=0
    for option in $_kortel_long_options; do
        if [[ ${option%=} == "$name" ]]; then
            printf '%s' "$option"
            return
        fi
        if [[ ${option%=} == "$name"* ]]; then
            match=$option
            (( count++ ))
        fi
    done
    (( count == 1 )) && printf '%s' "$match"
}

_kortel()
{
    local cur words cword
    COMPREPLY=()
    if declare -F _get_comp_words_by_ref >/dev/null; then
        _get_comp_words_by_ref -n : cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
    fi

    # Walk the words before the current one as getopt does: a value option
    # takes the rest of its word or, at the end of the word, the next word
    # (even one that begins with a dash); the first non-option ends them.
    local i=1 k word letter pending='' ended=0
    while (( i < cword )); do
        word=${words[i]}
        if [[ -n $pending ]]; then
            pending=''
        elif [[ $word == -- ]]; then
            ended=1
            break
        elif [[ $word == --?* ]]; then
            # A long option that takes a value takes the next word unless
            # the value came after "=".
            letter=$(_kortel_long_option "$word")
            if [[ $letter == *= && $word != *=* ]]; then
                pending=long
                [[ $letter == --bauds= ]] && pending=B
                [[ $letter == --formats= ]] && pending=F
                [[ $letter == --capture= ]] && pending=C
                [[ $letter == --map-tables= ]] && pending=M
                [[ $letter == --framing= ]] && pending=G
            fi
        elif [[ $word == -?* ]]; then
            for (( k = 1; k < ${#word}; k++ )); do
                letter=${word:k:1}
                if [[ $letter == [pbdftorc] ]]; then
                    (( k == ${#word} - 1 )) && pending=$letter
                    break
                fi
            done
        else
            ended=1
            break
        fi
        (( i++ ))
    done

    if [[ -n $pending ]]; then
        _kortel_value "$pending" '' "$cur"
    elif (( ended )) || [[ $cur != -* ]]; then
        _kortel_ports '' "$cur"
    elif [[ $cur == --*=* ]]; then
        # The value of a long option: a list of baud rates or formats, each
        # element completed, a file name, or the framings; a number, and the
        # spans of --map-range, get nothing.
        case $(_kortel_long_option "$cur") in
            --bauds=) _kortel_list "${cur%%=*}=" "${cur#*=}" "$_kortel_list_bauds" ;;
            --formats=) _kortel_list "${cur%%=*}=" "${cur#*=}" "$_kortel_list_formats" ;;
            --capture=) _kortel_files "${cur%%=*}=" "${cur#*=}" ;;
            --map-tables=) _kortel_list "${cur%%=*}=" "${cur#*=}" "$_kortel_map_tables" ;;
            --framing=) _kortel_value G "${cur%%=*}=" "${cur#*=}" ;;
        esac
    elif [[ $cur == --* ]]; then
        # Long options.
        if [[ $cur != *=* ]]; then
            COMPREPLY=($(compgen -W "$_kortel_long_options" -- "$cur"))
            # Let a value follow "=" at once, without a blank.
            [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace 2>/dev/null
        fi
    else
        # A dash word: a value attached to its option, or options.
        for (( k = 1; k < ${#cur}; k++ )); do
            letter=${cur:k:1}
            if [[ $letter == [pbdftorc] ]]; then
                if (( k < ${#cur} - 1 )); then
                    _kortel_value "$letter" "${cur:0:k+1}" "${cur:k+1}"
                    break
                fi
            fi
        done
        if (( ${#COMPREPLY[@]} == 0 )); then
            local IFS=$'\n'
            local all="$_kortel_options $_kortel_long_options"
            COMPREPLY=($(compgen -W "${all// /$'\n'}" -- "$cur"))
            [[ ${COMPREPLY[0]-} == *= ]] && compopt -o nospace 2>/dev/null
        fi
    fi

    if declare -F __ltrim_colon_completions >/dev/null; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -F _kortel kortel
