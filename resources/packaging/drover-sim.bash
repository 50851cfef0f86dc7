# bash completion for drover-sim: the command, the bus directory, then the command's options.
_drover_sim() {
  local cur prev cmd
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  cmd="${COMP_WORDS[1]}"
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "add list show read write fault plug unplug" -- "$cur"))
    return
  fi
  if ((COMP_CWORD == 2)); then
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur"))
    return
  fi
  case "$prev" in
    --ic) COMPREPLY=($(compgen -W "VQ7310 VQ7322 VQ7330 VQ7332 VQ7340 VQ7370" -- "$cur")); return ;;
    --memory) COMPREPLY=($(compgen -W "spi nor eeprom8 eeprom16 eeprom otp regs" -- "$cur")); return ;;
    --form) COMPREPLY=($(compgen -W "both ext vendor" -- "$cur")); return ;;
    --signature) COMPREPLY=($(compgen -W "pass fail busy" -- "$cur")); return ;;
    --composite) COMPREPLY=($(compgen -W "none audio-first other-first" -- "$cur")); return ;;
    --speed) COMPREPLY=($(compgen -W "high full" -- "$cur")); return ;;
    --erase-never-completes) COMPREPLY=($(compgen -W "yes no" -- "$cur")); return ;;
    --image) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  case "$cmd" in
    add)
      COMPREPLY=($(compgen -W "--ic --memory --vid --pid --rev --manufacturer --product --serial
        --friendly-name --port --bus --root-hub --form --chip-id --image --signature --ext-code
        --unit-id --uac2 --speed --composite --problem --flash-size --eeprom-size --otp
        --otp-locked --dual-wp --max-dcs --reset-delay --sr-busy-reads --erase-busy-polls
        --rom-boot --signature-busy" -- "$cur")) ;;
    read|write)
      if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "--memory --offset --length" -- "$cur"))
      else
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi ;;
    fault)
      COMPREPLY=($(compgen -W "--clear --leave-after --stall --timeout --status-after-failure
        --otp-bad --erase-never-completes --signature" -- "$cur")) ;;
  esac
}
complete -F _drover_sim drover-sim
