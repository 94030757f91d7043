# bash completion for natprobe and natprobe-reflector.
#
# The subcommands, the options and which options take a value are read from the
# programs' own --help, once per shell for each program and subcommand, so that a
# new option completes without a change here. Installed twice, as
# completions/natprobe and completions/natprobe-reflector, because bash-completion
# loads a file by the name of the command being completed.

# _natprobe_enumeration DESCRIPTION: the values of an option whose help names
# them as a list of single words, "text (the default) or json, one object per
# line" or "Wire format: modern (...), classic (...) or extended (...)": printed
# as a|b|c, or nothing when the description does not open with such a list.
_natprobe_enumeration() {
  local text=$1 item list="" count=0
  [[ $text =~ ^[A-Z][A-Za-z\ ]*:\ (.*)$ ]] && text=${BASH_REMATCH[1]}
  while [[ $text =~ \([^\(\)]*\) ]]; do text=${text/"${BASH_REMATCH[0]}"/}; done
  [[ $text == *" or "* ]] || return 0
  text=${text// or /, }
  while [[ -n $text ]]; do
    item=${text%%,*}
    item=${item#"${item%%[! ]*}"}
    item=${item%"${item##*[! ]}"}
    [[ $item =~ ^[a-z][-a-z0-9]*$ ]] || break
    list+="${list:+|}$item"
    count=$((count + 1))
    [[ $text == *,* ]] || break
    text=${text#*,}
  done
  ((count >= 2)) && echo "$list"
  return 0
}

# _natprobe_help PROGRAM [SUBCOMMAND]: sets _natprobe_options (the option names),
# _natprobe_values (option=hint lines for the options that take a value) and
# _natprobe_subcommands, from the help text, kept for the rest of the shell.
_natprobe_help() {
  local key="$*" text line names word hint description choices
  if [[ -z ${_natprobe_cache[$key]+set} ]]; then
    text=$(command "$@" --help 2>/dev/null) || text=""
    local options="" values="" subcommands="" section=""
    while IFS= read -r line; do
      if [[ $line =~ ^[^[:space:]].*:$ ]]; then
        section=$line
        continue
      fi
      # An entry is indented by one to six spaces; deeper lines continue the
      # description of the entry above and may mention options in passing.
      [[ $line =~ ^\ {1,6}[^[:space:]] ]] || continue
      line=${line#"${line%%[! ]*}"}
      names=${line%%  *}
      if [[ $section == Subcommands: ]]; then
        subcommands+=" ${names%% *}"
        continue
      fi
      [[ $names == -* ]] || continue
      description=""
      [[ $line == *"  "* ]] && description=${line#*  }
      description=${description#"${description%%[! ]*}"}
      # CLI11 notes constraints after the names ("-4 Excludes: -6"): not a value.
      names=${names%% Excludes: *}
      names=${names%% Needs: *}
      # One entry may name several options: "--a ADDRESS, --b ADDRESS".
      local entry rest=$names
      while [[ -n $rest ]]; do
        entry=${rest%%, -*}
        if [[ $entry == "$rest" ]]; then rest=""; else rest=${rest#"$entry, "}; fi
        hint=""
        [[ $entry == *" "* ]] && hint=${entry#* }
        choices=$(_natprobe_enumeration "$description")
        for word in ${entry%% *}; do
          word=${word%,}
          options+=" ${word//,/ }"
          if [[ -n $hint ]]; then
            local name
            for name in ${word//,/ }; do values+=$'\n'"$name=$hint${choices:+ $choices}"; done
          fi
        done
      done
    done <<<"$text"
    # The usage may name options that no entry lists: natprobe-reflector --version | --help.
    local usage=${text%%$'\n\n'*}
    if [[ $usage =~ ^[Uu]sage: ]]; then
      while [[ $usage =~ (^|[][ |])(--?[A-Za-z][-A-Za-z0-9]*) ]]; do
        [[ " $options " == *" ${BASH_REMATCH[2]} "* ]] || options+=" ${BASH_REMATCH[2]}"
        usage=${usage#*"${BASH_REMATCH[0]}"}
      done
    fi
    # A usage line may list an option's literal choices: [--alternate ADDRESS|none].
    local rest=$text
    while [[ $rest =~ \[(-[^][:space:]]+)\ ([^]]*\|[^]]*)\] ]]; do
      values+=$'\n'"${BASH_REMATCH[1]}=${BASH_REMATCH[2]}"
      rest=${rest#*"${BASH_REMATCH[0]}"}
    done
    _natprobe_cache[$key]="$options|$subcommands|$values"
  fi
  local entry=${_natprobe_cache[$key]}
  _natprobe_options=${entry%%|*}
  entry=${entry#*|}
  _natprobe_subcommands=${entry%%|*}
  _natprobe_values=${entry#*|}
}

_natprobe() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev="" program=${COMP_WORDS[0]} subcommand="" i hint
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  declare -gA _natprobe_cache 2>/dev/null || return 0
  COMPREPLY=()

  _natprobe_help "$program"
  local top_subcommands=$_natprobe_subcommands
  if [[ -n $top_subcommands ]]; then
    # The subcommand is the first word that is not an option.
    for ((i = 1; i < COMP_CWORD; i++)); do
      if [[ ${COMP_WORDS[i]} != -* ]]; then
        subcommand=${COMP_WORDS[i]}
        break
      fi
    done
    [[ -n $subcommand ]] && _natprobe_help "$program" "$subcommand"
  fi

  # The value of an option: its choices when the help lists them (TEXT:{a,b} or
  # ADDRESS|none), else nothing, so that no option is offered in its place.
  local line
  hint=""
  while IFS= read -r line; do
    [[ -n $line && ${line%%=*} == "$prev" ]] && hint+=" ${line#*=}"
  done <<<"$_natprobe_values"
  if [[ -n $prev && -n $hint ]]; then
    local choices=""
    if [[ $hint =~ \{([^}]*)\} ]]; then
      choices=${BASH_REMATCH[1]//,/ }
    elif [[ $hint == *"|"* ]]; then
      local choice
      for choice in ${hint//|/ }; do
        [[ $choice == [a-z]* ]] && choices+=" $choice"
      done
    fi
    # The entry and the usage may both list them: offer each once.
    # shellcheck disable=SC2086  # one value a word
    choices=$(printf '%s\n' $choices | sort -u)
    # shellcheck disable=SC2207  # the words are plain option values
    COMPREPLY=($(compgen -W "$choices" -- "$cur"))
    return 0
  fi

  if [[ -z $subcommand && -n $top_subcommands && $cur != -* ]]; then
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -W "$top_subcommands" -- "$cur"))
  elif [[ $cur == -* || -z $top_subcommands && -z $subcommand ]]; then
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -W "$_natprobe_options" -- "$cur"))
  else
    # A server: the host names the shell knows of (HOSTFILE, /etc/hosts).
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -A hostname -- "$cur"))
  fi
  return 0
}

complete -F _natprobe natprobe natprobe-reflector
