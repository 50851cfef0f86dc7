# bash completion for drover: the switch, the action keywords, then files; "-d N" after them.
_drover() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  case $COMP_CWORD in
    1)
      COMPREPLY=($(compgen -W "-f -h --help -V --version" -- "$cur"))
      return ;;
    2)
      [[ "${COMP_WORDS[1],,}" == "-f" ]] || return
      if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "-write -verify -erase -version -detect -dumpotp -dumpspi" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -X '!*.rfw' -- "$cur") $(compgen -d -- "$cur"))
      fi
      return ;;
    3)
      case "$prev" in
        -erase|-version) return ;;
      esac
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
    4)
      COMPREPLY=($(compgen -W "-d" -- "$cur"))
      return ;;
  esac
}
complete -F _drover drover
