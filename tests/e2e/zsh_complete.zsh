# What zsh's completion offers for a command line, one candidate a line.
#
# usage: zsh -f zsh_complete.zsh FOLDER 'command line'
#
# Starts an interactive zsh on a pseudo-terminal whose only start-up file
# puts FOLDER first in its fpath and loads the completion system, waits for
# its prompt (the line editor is then reading: what is typed earlier may be
# flushed), types the command line and a tab, and prints every candidate
# that the completion functions add, as compadd receives them.
zmodload zsh/zpty
dir=$(mktemp -d) || exit 1
trap 'rm -rf $dir' EXIT
print -r -- 'unsetopt global_rcs' >$dir/.zshenv
cat >$dir/.zshrc <<RC
fpath=(${(q)1} \$fpath)
# -D: no dump file is written (a -d after it would turn dumping on again).
autoload -Uz compinit && compinit -u -D
zstyle ':completion:*' list-grouped false
zstyle ':completion:*' format ''
# Every candidate added is printed as <<hit:NAME>>; once the completion is
# over the shell says <<END>> and exits.
compadd() {
  local -a hits; local h
  builtin compadd -O hits "\$@"
  for h in \$hits; do print -r -- "<<hit:\$h>>"; done
  builtin compadd "\$@"
}
_capture_pre() { comppostfuncs=(_capture_post) }
_capture_post() { print -r -- '<<END>>'; exit }
compprefuncs=(_capture_pre)
bindkey '^I' complete-word
PROMPT='<<READY>>' RPROMPT=''
RC
zpty z ZDOTDIR=${(q)dir} zsh -i
zpty -r z line '*<<READY>>*' || exit 2
zpty -n -w z "$2"$'\t'
while zpty -r z line; do
  [[ $line == *'<<END>>'* ]] && break
  [[ $line == *'<<hit:'*'>>'* ]] && print -r -- ${${line#*<<hit:}%%>>*}
done
zpty -d z
