# What zsh's completion offers for a command line, one candidate a line.
#
# usage: zsh -f zsh_complete.zsh FOLDER 'command line'
#
# Starts an interactive zsh on a pseudo-terminal with FOLDER first in its
# fpath and the completion system loaded, types the command line and a tab,
# and prints every candidate that the completion functions add, as compadd
# receives them.
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PROMPT='' RPROMPT='' PS2=''; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D -d /dev/null"
zpty -w z "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' format ''"
# Every candidate added is printed as <<hit:NAME>>; the end of the
# completion as <<END>>, after which the shell exits.
zpty -w z 'compprefuncs=( _capture_pre ); _capture_pre() { comppostfuncs=( _capture_post ) }'
zpty -w z 'compadd () { local -a hits; local h; builtin compadd -O hits "$@"; for h in $hits; do print -r -- "<<hit:$h>>"; done; builtin compadd "$@" }'
zpty -w z '_capture_post() { print -r -- "<<END>>"; exit }'
zpty -w z 'bindkey "^I" complete-word'
zpty -w z "print -r -- '<<READY>>'"
zpty -r z line '*<<READY>>*'
zpty -r z line $'*\n'
zpty -n -w z "$2"$'\t'
while zpty -r z line; do
  [[ $line == *'<<END>>'* ]] && break
  [[ $line == *"<<hit:"*">>"* ]] && print -r -- ${${line#*<<hit:}%%>>*}
done
zpty -d z
