# bash completion for kivo                                  -*- shell-script -*-
#
# Completes the mode letters while no mode is given, then the options of the
# chosen mode; file names after -p, -s, -m and -x; identities from the
# keyring after -i; --help and --version as the only argument. Works with or
# without the bash-completion package.

_kivo_idents()
{
    local ring="${HOME:-}/.kivo/pubkeyring" line
    [[ -r $ring ]] || return 0
    while IFS= read -r line; do
        [[ $line == ident:* ]] || continue
        line=${line#ident:}
        line=${line#"${line%%[![:space:]]*}"}
        line=${line%%[[:space:]]*}
        [[ -n $line ]] && printf '%s\n' "$line"
    done <"$ring"
}

_kivo_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen -f -- "$1"))
        compopt -o filenames 2>/dev/null
    fi
}

_kivo()
{
    local cur prev word mode="" i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # An option that takes an argument, alone or last in a cluster (-Sm).
    if [[ $prev == -* && $prev != -- ]]; then
        case ${prev: -1} in
            i)
                local IFS=$'\n'
                COMPREPLY=($(compgen -W "$(_kivo_idents)" -- "$cur"))
                return 0
                ;;
            p | s | m | x)
                _kivo_files "$cur"
                return 0
                ;;
        esac
    fi

    # The mode is the first mode letter among the option words before the
    # cursor; words that are option arguments are skipped.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        [[ $word == -- ]] && break
        [[ $word == -* ]] || continue
        if [[ -z $mode && $word =~ ^-[1bneqDEGSV]*([DEGSV]) ]]; then
            mode=${BASH_REMATCH[1]}
        fi
        [[ $word =~ ^-[1bneqDEGSV]*[impsx]$ ]] && ((i++))
    done

    # --help and --version stand alone, as the only argument.
    if ((COMP_CWORD == 1)) && [[ $cur == --* ]]; then
        COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        return 0
    fi

    if [[ $cur == -* || -z $cur ]]; then
        local options
        case $mode in
            "") options="-G -S -V -E -D" ;;
            G) options="-n -i -p -s" ;;
            S) options="-e -x -s -m" ;;
            V) options="-e -q -i -x -p -m" ;;
            E) options="-1 -b -n -i -p -s -m -x" ;;
            D) options="-i -p -s -m -x" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi
}

complete -F _kivo kivo
