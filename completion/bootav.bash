# bash completion of trawler, veldon, defuser and scan-archive.
#
# Installed as share/bash-completion/completions/NAME for each of the four, or sourced by hand
# (`. completion/bootav.bash`). It needs nothing of the bash-completion package and changes no
# shell option. tests/conventions holds its option lists to each command's --help.

# The machine options of the three programs, and those that take a value.
_bootav_machine_options='--fda --fdb --hda --hdb --fda-out --fdb-out --hda-out --hdb-out
  --hda-chs --hdb-chs --fda-format --fdb-format --memory --memory-kb --dos --subst --keys
  --speaker --trace --read-only --report --undo --no-undo --undo-apply --force --help --version'
_bootav_machine_valued='--fda --fdb --hda --hdb --fda-out --fdb-out --hda-out --hdb-out
  --hda-chs --hdb-chs --fda-format --fdb-format --memory --memory-kb --dos --subst --keys
  --speaker --trace --report --undo --undo-apply'
_bootav_archive_options='-o --output --csv --html --from --dfxml --clamscan-log --relative-to -0
  --null -j --jobs --resume --joblog -S --sshlogin --sshloginfile --slf --ssh --timeout
  --member-limit --batch --follow-links --programs --catalogue --rules --no-profile --hash
  --hash-limit --summary --summary-by --no-progress --help --version'
_bootav_archive_valued='-o --output --csv --html --from --dfxml --clamscan-log --relative-to -j
  --jobs --joblog -S --sshlogin --sshloginfile --slf --ssh --timeout --programs --catalogue --rules
  --member-limit --batch --summary-by --hash --hash-limit'

# Whether the word $1 is one of the words of $2.
_bootav_in() {
  case " ${2//$'\n'/ } " in
    *" $1 "*) return 0 ;;
  esac
  return 1
}

# Adds to COMPREPLY the folders under the prefix $1 (a folder gets its slash, and a blank in a
# name its quoting, only inside a completion).
_bootav_folders() {
  local folders
  mapfile -t folders < <(compgen -d -- "$1")
  COMPREPLY+=("${folders[@]}")
  compopt -o filenames 2>/dev/null
}

# Adds the files under the prefix $1 whose names end in one of the suffixes $2 (blank-separated,
# lower case; the names are compared in lower case too), and the folders, so that the user can
# walk down to an image. No suffixes: every file.
_bootav_files() {
  local suffixes=$2 name lower suffix names
  _bootav_folders "$1"
  mapfile -t names < <(compgen -f -- "$1")
  for name in "${names[@]}"; do
    [[ -d $name ]] && continue
    if [[ -z $suffixes ]]; then
      COMPREPLY+=("$name")
      continue
    fi
    lower=${name,,}
    for suffix in $suffixes; do
      if [[ $lower == *"$suffix" ]]; then
        COMPREPLY+=("$name")
        break
      fi
    done
  done
}

# Adds the words of $2 that begin with $1.
_bootav_words() {
  local words
  mapfile -t words < <(compgen -W "$2" -- "$1")
  COMPREPLY+=("${words[@]}")
}

# The value of the option $1, the word being $2.
_bootav_value() {
  local option=$1 cur=$2
  case $option in
    --fda | --fdb)
      _bootav_files "$cur" '.img .ima .vfd .flp .dsk .raw .imd .td0 .cqm .qm .cfi .gz' ;;
    --hda | --hdb)
      _bootav_files "$cur" '.img .raw .hdd .hd .vhd .dsk .gz' ;;
    --memory) _bootav_files "$cur" '.mem .bin .img .raw' ;;
    --undo-apply) _bootav_files "$cur" '.undo' ;;
    --report) _bootav_files "$cur" '.json' ;;
    --speaker) _bootav_files "$cur" '.wav' ;;
    --fda-format | --fdb-format) _bootav_words "$cur" '160 180 320 360 720 1200 1440 2880' ;;
    --dos) _bootav_words "$cur" '3.30 4.00 5.00 6.22 7.10' ;;
    --subst | --keys | --hda-chs | --hdb-chs | --memory-kb) ;;
    # scan-archive's
    --programs) _bootav_folders "$cur" ;;
    -o | --output) _bootav_files "$cur" '.jsonl .json' ;;
    --csv) _bootav_files "$cur" '.csv' ;;
    --html) _bootav_files "$cur" '.html .htm' ;;
    --from) _bootav_files "$cur" '.jsonl .json' ;;
    --dfxml) _bootav_files "$cur" '.xml .dfxml' ;;
    --clamscan-log) _bootav_files "$cur" '.log .txt' ;;
    --relative-to) _bootav_folders "$cur" ;;
    --catalogue) _bootav_files "$cur" '.txt' ;;
    --rules) _bootav_files "$cur" '.yar .yara' ;;
    --summary-by) _bootav_words "$cur" 'folder' ;;
    --hash) _bootav_words "$cur" 'md5,sha1,sha256 md5 sha1 sha256 md5,sha256 none' ;;
    -j | --jobs | --timeout | --member-limit | --batch | -S | --sshlogin | --ssh | --hash-limit) ;;
    *) _bootav_files "$cur" '' ;;
  esac
}

# The completion of all four commands.
_bootav_complete() {
  local command=${1##*/} cur=${COMP_WORDS[COMP_CWORD]} i word option=
  local options=$_bootav_machine_options valued=$_bootav_machine_valued
  if [[ $command == scan-archive ]]; then
    options=$_bootav_archive_options
    valued=$_bootav_archive_valued
  fi
  COMPREPLY=()
  # "--fda=a" comes as the words "--fda", "=" and "a".
  if [[ $cur == = ]]; then
    option=${COMP_WORDS[COMP_CWORD - 1]}
    cur=
  elif ((COMP_CWORD >= 2)) && [[ ${COMP_WORDS[COMP_CWORD - 1]} == = ]]; then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  fi
  if [[ -n $option ]]; then
    _bootav_in "$option" "$valued" && _bootav_value "$option" "$cur"
    return 0
  fi
  # Where the options end: the programs' DOS command line starts at their first other word (or
  # after "--"); scan-archive takes paths among its options.
  local in_options=1
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -- ]]; then
      in_options=0
      break
    elif [[ ${COMP_WORDS[i + 1]} == = ]]; then
      ((i += 2))
    elif _bootav_in "$word" "$valued"; then
      ((i++))
    elif [[ $word != -* && $command != scan-archive ]]; then
      in_options=0
      break
    fi
  done
  local previous=${COMP_WORDS[COMP_CWORD - 1]}
  # Past a drive's colon ("C:" comes as "C" and ":"), the letter is whole.
  if [[ $cur == : || ($previous == : && $cur != -*) ]]; then
    return 0
  fi
  if ((in_options)) && ((COMP_CWORD >= 2)) && _bootav_in "$previous" "$valued"; then
    _bootav_value "$previous" "$cur"
  elif ((in_options)) && [[ $cur == -* ]]; then
    _bootav_words "$cur" "$options"
  elif [[ $command == scan-archive ]]; then
    _bootav_files "$cur" ''
  else
    # The DOS command line: a drive letter (and trawler's /L). The colon ends a word for
    # readline: after "C:" only what follows it is completed, before it the whole letter.
    local drives='A: B: C: D:'
    [[ $command == trawler ]] && drives+=' /L'
    _bootav_words "$cur" "$drives"
  fi
  return 0
}

complete -F _bootav_complete trawler veldon defuser scan-archive
