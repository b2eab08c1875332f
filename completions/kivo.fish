# fish completion for kivo
#
# Completes the mode letters while no mode is given, then the options of the
# chosen mode; file names after -p, -s, -m and -x; identities from the
# keyring after -i. --help and --version stand alone, as the only argument.

# The mode: the first mode letter among the option words before the cursor;
# words that are option arguments are skipped.
function __kivo_mode
    set -l words (commandline -opc)
    set -l i 2
    while test $i -le (count $words)
        set -l word $words[$i]
        test "$word" = -- ; and break
        if set -l found (string match -r -- '^-[1bneqDEGSV]*([DEGSV])' $word)
            echo $found[2]
            return 0
        end
        string match -qr -- '^-[1bneqDEGSV]*[impsx]$' $word; and set i (math $i + 1)
        set i (math $i + 1)
    end
    return 1
end

function __kivo_no_mode
    not __kivo_mode >/dev/null
end

# True when the mode is one of the letters given.
function __kivo_mode_in
    set -l mode (__kivo_mode); or return 1
    contains -- $mode $argv
end

function __kivo_sole_argument
    test (count (commandline -opc)) -eq 1
end

# The identities of ~/.kivo/pubkeyring: the first word after each "ident:".
function __kivo_idents
    set -l ring ~/.kivo/pubkeyring
    test -r $ring; or return 0
    string match -r -- '^ident:\s*(\S+)' <$ring | string match -rv -- '^ident:'
end

complete -c kivo -f

complete -c kivo -n __kivo_no_mode -s G -d 'generate a key pair'
complete -c kivo -n __kivo_no_mode -s S -d 'sign a message'
complete -c kivo -n __kivo_no_mode -s V -d 'verify a signature or a signed message'
complete -c kivo -n __kivo_no_mode -s E -d 'encrypt a message'
complete -c kivo -n __kivo_no_mode -s D -d 'decrypt a message'
complete -c kivo -n __kivo_sole_argument -l help -d 'print a summary of every mode and option'
complete -c kivo -n __kivo_sole_argument -l version -d 'print the version'

complete -c kivo -n '__kivo_mode_in E' -s 1 -d 'static-key scheme'
complete -c kivo -n '__kivo_mode_in E' -s b -d 'binary form'
complete -c kivo -n '__kivo_mode_in S V' -s e -d 'signed message'
complete -c kivo -n '__kivo_mode_in G V E D' -s i -x -a '(__kivo_idents)' -d identity
complete -c kivo -n '__kivo_mode_in S V E D' -s m -r -F -d 'message file'
complete -c kivo -n '__kivo_mode_in G E' -s n -d 'no passphrase'
complete -c kivo -n '__kivo_mode_in G V E D' -s p -r -F -d 'public key file'
complete -c kivo -n '__kivo_mode_in V' -s q -d 'print nothing on success'
complete -c kivo -n '__kivo_mode_in G S E D' -s s -r -F -d 'secret key file'
complete -c kivo -n '__kivo_mode_in S V E D' -s x -r -F -d 'signature or encrypted file'
