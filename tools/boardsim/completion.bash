# bash completion for boardsim: its options, and the values of the options
# that are folders, files or one of a few.

_boardsim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    case $prev in
        --eeprom-dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
        --config) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        --port | --control | --boards | --listen | --seed | --i2c-devices | --load | --temperature) return ;;
        --fault)
            mapfile -t COMPREPLY < <(compgen -W "delay= split= close-after= silent oversize" -- "$cur")
            return
            ;;
        --keepalive) mapfile -t COMPREPLY < <(compgen -W "off 10,2,3" -- "$cur"); return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "--port --boards --listen --config --control --seed --eeprom-dir
        --i2c-devices --load --temperature --fault --keepalive --trace --version --help -h" -- "$cur")
}
complete -o filenames -F _boardsim boardsim
