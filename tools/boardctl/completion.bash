# bash completion for boardctl: its commands, their options, and the values
# of the options and arguments that are one of a few.

_boardctl_command_options() {
    case $1 in
        "reg read" | "reg write" | "port get" | "port set" | "supply set" | "supply select" | \
            "eeprom read" | "eeprom dump") echo "--bank" ;;
        "eeprom load") echo "--bank --yes -y" ;;
        "eeprom write") echo "--file --bank" ;;
        noise) echo "--amplitude --frequency --bank" ;;
        monitor) echo "--bank --watch --count --deadline --module --csv" ;;
        metrics) echo "--listen --scrape-timeout --bank" ;;
        "i2c read") echo "--first-flag --last-flag" ;;
        "i2c write") echo "--file --first-flag --last-flag" ;;
        "module dump") echo "--page --bank --image" ;;
        "module power") echo "--wait-ms --yes -y" ;;
        "net set") echo "--ip --mask --gateway --yes -y" ;;
        qualify) echo "--plan --junit --json --html" ;;
    esac
}

_boardctl_subcommands() {
    case $1 in
        reg) echo "read write" ;;
        port) echo "get set" ;;
        supply) echo "set select" ;;
        eeprom) echo "read write dump load" ;;
        i2c) echo "read write" ;;
        module) echo "show diag dump power inventory" ;;
        net) echo "show set" ;;
    esac
}

_boardctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits --bank=3 and HOST:PORT into words of their own at = and :.
    [ "$prev" = "=" ] && prev=${COMP_WORDS[COMP_CWORD - 2]}
    [ "$cur" = "=" ] && cur=""
    local global_options="--board --boards-file --jobs --json --timeout --version --help -h"
    local options_with_values=" --board --boards-file --jobs --timeout --listen --scrape-timeout --bank --watch --count --deadline --amplitude --frequency --file --first-flag --last-flag --page --image --ip --mask --gateway --plan --junit --html "
    COMPREPLY=()

    case $prev in
        --bank) mapfile -t COMPREPLY < <(compgen -W "$(echo {0..15})" -- "$cur"); return ;;
        --first-flag | --last-flag) mapfile -t COMPREPLY < <(compgen -W "0 1" -- "$cur"); return ;;
        --file | --boards-file | --image) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        --board | --jobs | --timeout | --listen | --scrape-timeout | --watch | --count | --deadline | --amplitude | --frequency | --page | --ip | --mask | --gateway) return ;;
    esac

    # The command so far ("eeprom dump"), and how many arguments follow it.
    local command="" arguments=0 word i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == ":" || $word == "=" ]]; then
            ((i++))
        elif [[ $word == -* ]]; then
            if [[ $options_with_values == *" $word "* ]]; then
                ((i++))
                [ "${COMP_WORDS[i]}" = "=" ] && ((i++))
            fi
        elif [ -z "$command" ]; then
            command=$word
        elif [ -n "$(_boardctl_subcommands "$command")" ] && [[ $command != *" "* ]]; then
            command="$command $word"
        else
            ((arguments++))
        fi
    done

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_boardctl_command_options "$command") $global_options" -- "$cur")
    elif [ -z "$command" ]; then
        mapfile -t COMPREPLY < <(compgen -W "reg port supply noise monitor metrics eeprom i2c module net qualify version" -- "$cur")
    elif [ -n "$(_boardctl_subcommands "$command")" ]; then
        mapfile -t COMPREPLY < <(compgen -W "$(_boardctl_subcommands "$command")" -- "$cur")
    elif [ "$command" = "supply select" ] && [ "$arguments" -eq 0 ]; then
        mapfile -t COMPREPLY < <(compgen -W "0 1 2" -- "$cur")
    elif [[ $command == "eeprom dump" || $command == "eeprom load" ]] && [ "$arguments" -eq 0 ]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -o filenames -F _boardctl boardctl
