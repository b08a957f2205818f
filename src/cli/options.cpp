// The command line, read with the C library's getopt_long, which stops at the first operand (the
// leading '+') and never reorders the arguments.
#include "cli/options.hpp"

#include "system/output.hpp"
#include "system/shell.hpp"

#include <algorithm>
#include <cstdio>
#include <getopt.h>
#include <string_view>

namespace
{

// Long options have values of their own, above every character, so that a long option used
// wrongly (given an argument it does not take) is told apart from an unknown short option.
enum long_option : int {
    check = 256,
    verbose,
    progress,
    no_progress,
    fail_file,
    ready_file,
    wait,
    retry,
    batch,
    log,
    serial,
    serial_file,
    list,
    label,
    gang,
    station,
    help,
    version
};

constexpr option long_options[] = {
    {"check", no_argument, nullptr, long_option::check},
    {"verbose", no_argument, nullptr, long_option::verbose},
    {"progress", no_argument, nullptr, long_option::progress},
    {"no-progress", no_argument, nullptr, long_option::no_progress},
    {"fail-file", required_argument, nullptr, long_option::fail_file},
    {"ready-file", required_argument, nullptr, long_option::ready_file},
    {"wait", required_argument, nullptr, long_option::wait},
    {"retry", required_argument, nullptr, long_option::retry},
    {"batch", no_argument, nullptr, long_option::batch},
    {"log", required_argument, nullptr, long_option::log},
    {"serial", required_argument, nullptr, long_option::serial},
    {"serial-file", required_argument, nullptr, long_option::serial_file},
    {"list", no_argument, nullptr, long_option::list},
    {"label", required_argument, nullptr, long_option::label},
    {"gang", no_argument, nullptr, long_option::gang},
    {"station", no_argument, nullptr, long_option::station},
    {"help", no_argument, nullptr, long_option::help},
    {"version", no_argument, nullptr, long_option::version},
    {nullptr, 0, nullptr, 0},
};

// The short options, each letter an option, a colon after the one that takes an argument; as
// getopt_long reads them, '+' first to stop at the first operand, and ':' to tell a missing
// argument from an unknown option.
constexpr char short_options_read[] = "+:cvghw:";
constexpr std::string_view short_options = "cvghw";

// The longest wait for a board's answer that --wait takes, in seconds.
constexpr unsigned longest_wait = 3600;

// The most times --retry sends a chunk again to a board.
constexpr unsigned most_retries = 10;

// The message of an option that takes an argument and was not given one; nullptr for the others.
const char* missing_argument(int option)
{
    switch (option) {
    case long_option::fail_file:
        return "Argument manquant : --fail-file";
    case long_option::ready_file:
        return "Argument manquant : --ready-file";
    case 'w':
    case long_option::wait:
        return "Argument manquant : --wait";
    case long_option::retry:
        return "Argument manquant : --retry";
    case long_option::log:
        return "Argument manquant : --log";
    case long_option::label:
        return "Argument manquant : --label";
    case long_option::serial:
        return "Argument manquant : --serial";
    case long_option::serial_file:
        return "Argument manquant : --serial-file";
    default:
        return nullptr;
    }
}

// Why getopt_long did not take an option (named as it was written). A name given to an option must
// not be empty, a fail or ready file's a plain name, and --wait's and --retry's values must be
// whole numbers in their ranges (an empty one is no number). A long option given
// an argument it does not take is reported as ':' by some C libraries (MinGW-w64's) and as '?' by
// others (glibc's).
std::string refusal(int option, char** argv)
{
    if (option == 'w' || option == long_option::wait)
        return std::string("Valeur invalide pour --wait : ") + optarg;
    if (option == long_option::retry)
        return std::string("Valeur invalide pour --retry : ") + optarg;
    if (option == long_option::serial)
        return std::string("Valeur invalide pour --serial : ") + optarg;
    if (option == long_option::fail_file && *optarg != '\0')
        return std::string("Nom invalide pour --fail-file : ") + optarg;
    if (option == long_option::ready_file && *optarg != '\0')
        return std::string("Nom invalide pour --ready-file : ") + optarg;
    if (const char* message = missing_argument(option == ':' ? optopt : option))
        return message;
    if (optopt > 0 && optopt < long_option::check)
        return std::string("Option inconnue : -") + static_cast<char>(optopt);
    return std::string("Option inconnue : ") + argv[optind - 1];
}

// A whole number from 1 to `most`, in decimal digits alone: --wait's seconds, --retry's times.
bool parse_count(const char* text, unsigned most, unsigned& count)
{
    unsigned value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
        if (value > most)
            return false;
    }
    count = value;
    return value > 0;
}

// What the command line asked for besides the run's options: --help, --version, --list, whether
// any other option was given (which --list does not take), and --label, even without its name.
struct asked_for {
    bool help = false;
    bool version = false;
    bool list = false;
    bool other = false;
    bool label = false;
};

// True when getopt_long would read the word as one of the options: a long one by its whole name
// or a start that names it alone, with or without "=value"; a short one by its first letter.
bool is_option(std::string_view word)
{
    if (word.size() < 2 || word[0] != '-' || word == "--")
        return false;
    if (word[1] != '-')
        return short_options.find(word[1]) != std::string_view::npos;
    const std::string_view name = word.substr(2, word.find('=') - 2);
    std::size_t starting = 0;
    for (const option& each : long_options) {
        if (each.name == nullptr)
            break;
        if (name == each.name)
            return true;
        if (std::string_view(each.name).starts_with(name))
            ++starting;
    }
    return starting == 1;
}

// The operands, from argv[first] on, into `operands`. A "--" among them ends the options there
// and is no operand, unless one came before; until then a word that is one of the options is
// refused, since getopt_long stopped at the first operand and would not read it. The refusal, or
// "".
std::string read_operands(int first, int argc, char** argv, bool after_dashes,
                          std::vector<std::string_view>& operands)
{
    for (int at = first; at < argc; ++at) {
        const std::string_view word = argv[at];
        if (!after_dashes && word == "--") {
            after_dashes = true;
            continue;
        }
        if (!after_dashes && is_option(word))
            return "L'option " + std::string(word) + " doit preceder fichier_hex";
        operands.push_back(word);
    }
    return {};
}

// The usage forms that fit what was typed.
const char* usage_of(int argc, const asked_for& asked, const run_options& options)
{
    if (argc <= 1)
        return every_usage_line;
    if (asked.list)
        return list_usage_line;
    if (options.station)
        return asked.label ? station_label_usage_line : station_usage_line;
    if (asked.label)
        return label_usage_line;
    return options.gang ? gang_usage_line : usage_line;
}

// Applies one option to the run; false for an option that does not exist.
bool apply_option(int option, run_options& options, asked_for& asked)
{
    asked.other = asked.other || (option != long_option::list && option != long_option::label);
    asked.label = asked.label || option == long_option::label ||
                  (option == ':' && optopt == long_option::label);
    switch (option) {
    case 'c':
    case long_option::check:
        options.check = true;
        return true;
    case 'v':
    case long_option::verbose:
        options.verbose = true;
        return true;
    case long_option::progress:
        options.progress = progress_choice::on;
        return true;
    case long_option::no_progress:
        options.progress = progress_choice::off;
        return true;
    case long_option::fail_file:
        options.fail_files.emplace_back(optarg);
        return is_plain_name(optarg);
    case long_option::ready_file:
        options.ready_file = optarg;
        return is_plain_name(optarg);
    case 'w':
    case long_option::wait:
        return parse_count(optarg, longest_wait, options.wait_seconds);
    case long_option::retry:
        return parse_count(optarg, most_retries, options.retries);
    case long_option::batch:
        options.batch = true;
        return true;
    case long_option::log:
        options.log = optarg;
        return *optarg != '\0';
    case long_option::serial:
        options.serial = parse_serial_field(optarg);
        return options.serial.has_value();
    case long_option::serial_file:
        options.serial_file = optarg;
        return *optarg != '\0';
    case long_option::list:
        asked.list = true;
        return true;
    case long_option::label:
        options.label = optarg;
        return *optarg != '\0';
    case 'g':
    case long_option::gang:
        options.gang = true;
        return true;
    case long_option::station:
        options.station = true;
        return true;
    case 'h':
    case long_option::help:
        asked.help = true;
        return true;
    case long_option::version:
        asked.version = true;
        return true;
    default:
        return false;
    }
}

// --serial and --serial-file, which need each other, and --station, which takes neither --gang nor
// --batch; "" when all is well.
std::string combination_refusal(const run_options& options)
{
    if (options.station && (options.gang || options.batch))
        return "--station exclut --gang et --batch";
    if (options.serial && options.serial_file == nullptr)
        return "--serial demande --serial-file";
    if (!options.serial && options.serial_file != nullptr)
        return "--serial-file demande --serial";
    return {};
}

// The source and the destinations from the operands: every one after the source with --gang or
// --station, otherwise the first, the others ignored.
void take_operands(const std::vector<std::string_view>& operands, run_options& options)
{
    options.source = operands.front().data();
    const std::size_t taken = options.gang || options.station
                                  ? operands.size()
                                  : std::min<std::size_t>(operands.size(), 2);
    const auto last = operands.begin() + static_cast<std::ptrdiff_t>(taken);
    options.prefixes.assign(operands.begin() + 1, last);
    options.ignored.assign(last, operands.end());
}

} // namespace

run_options parse_options(int argc, char** argv)
{
    run_options options;
#ifdef _WIN32
    // The console's convention on Windows: /? alone asks for the help.
    if (argc == 2 && std::string_view(argv[1]) == "/?") {
        options.action = command_action::help;
        return options;
    }
#endif
    asked_for asked;
    opterr = 0; // hexsend prints its own message
    optind = 0; // a fresh scan, in every C library
    // The first option refused ends the reading, and its refusal wins over --help and --version,
    // before it or after it.
    int read_at = 1; // the word the last call of getopt_long began at
    for (int option = 0;;) {
        read_at = std::max(optind, 1);
        option = getopt_long(argc, argv, short_options_read, long_options, nullptr);
        if (option == -1)
            break;
        if (!apply_option(option, options, asked)) {
            options.error = refusal(option, argv);
            break;
        }
    }
    options.usage = usage_of(argc, asked, options);
    // The options ended at "--" when the last call read that word (and not as an option's value).
    const bool after_dashes =
        options.error.empty() && optind == read_at + 1 && std::string_view(argv[read_at]) == "--";
    std::vector<std::string_view> operands;
    if (options.error.empty())
        options.error = read_operands(optind, argc, argv, after_dashes, operands);
    if (options.error.empty() && asked.help)
        options.action = command_action::help;
    else if (options.error.empty() && asked.version)
        options.action = command_action::version;
    else if (options.error.empty() && asked.list && (!operands.empty() || asked.other))
        options.error = "--list ne prend que --label";
    else if (options.error.empty() && asked.list)
        options.action = command_action::list;
    else if (options.error.empty() && !options.label.empty() && operands.size() > 1)
        options.error = "--label remplace les destinations";
    else if (options.error.empty())
        options.error = combination_refusal(options);
    if (options.error.empty() && options.action == command_action::transfer &&
        operands.size() >= (options.label.empty() ? 2U : 1U)) {
        take_operands(operands, options);
        return options;
    }
    if (options.action == command_action::transfer)
        options.action = command_action::usage_error;
    return options;
}

void print_help()
{
    print_line(R"(Usage : hexsend [OPTION]... [--] fichier_hex destination
        hexsend --gang [OPTION]... [--] fichier_hex destination...
        hexsend --label NOM [OPTION]... [--] fichier_hex
        hexsend --station [OPTION]... [--] fichier_hex destination...
        hexsend --list [--label NOM]

Envoie fichier_hex a la destination par morceaux de 2000 enregistrements au
plus. Chaque morceau est ecrit dans fic1.hex (dossier courant), copie vers la
destination suivie de fic1.hex, puis efface la-bas, jusqu'a l'enregistrement
de fin. La destination est un prefixe : un dossier s'ecrit avec son separateur
final. D'un tube ou d'une FIFO, un morceau part des qu'il est complet (2000
enregistrements ou l'enregistrement de fin), sans attendre la suite.

Options :
  -c, --check        verifie chaque enregistrement avant tout envoi, puis
                     chaque morceau avant de l'envoyer ; une image invalide
                     est refusee (statut 3). Une source qui ne se relit pas
                     (tube, FIFO, /dev/stdin) est verifiee morceau par
                     morceau seulement : un morceau invalide n'est pas
                     envoye, mais les precedents le sont deja (statut 1).
  -v, --verbose      affiche chaque commande sur la sortie d'erreur avant de la
                     lancer
      --progress     affiche la progression sur la sortie d'erreur, meme hors
                     terminal
      --no-progress  n'affiche pas la progression (affichee par defaut dans un
                     terminal)
      --fail-file NOM  apres chaque copie, cherche NOM a la destination (par
                     exemple FAIL.TXT, ecrit par une carte qui refuse un
                     fichier) ; s'il y est, affiche sa premiere ligne, efface
                     la copie et arrete (statut 1). Un NOM laisse par une
                     execution precedente arrete avant tout envoi. Peut etre
                     donne plusieurs fois (FIC1.ERR, FIC1.NOT...) ; la copie
                     renommee par la carte est nommee, non citee. NOM est un
                     nom simple, sans separateur, ni . ni ..
  -w, --wait SECONDES  pour une carte qui disparait apres chaque fichier puis
                     revient : apres chaque copie, attend sa reponse (au plus
                     SECONDES, de 1 a 3600) avant d'effacer la copie : la copie
                     partie (ou le fichier de --ready-file), ou un fichier de
                     --fail-file. Une destination absente au depart est
                     attendue. Sans reponse : echec de la carte (statut 1).
      --ready-file NOM  fichier par lequel la carte dit avoir pris la copie
                     (par exemple FIC1.RDY, un nom simple) ; efface apres la
                     copie, et avant le premier envoi.
      --retry N      renvoie jusqu'a N fois (de 1 a 10) un morceau refuse par
                     la carte (fichier de --fail-file) ou dont la copie a
                     echoue ; la copie et les fichiers d'echec sont effaces
                     avant chaque nouvel essai.
      --batch        lot apres lot : apres chaque envoi, attend Entree pour le
                     lot suivant (q ou Q pour finir) ; la source doit etre un
                     fichier, qui ne doit pas changer d'un lot a l'autre.
      --log FICHIER  ajoute a FICHIER une ligne CSV par carte et par lot (date,
                     lot, destination, resultat, morceaux, essais, duree,
                     source, SHA-256 ; avec --serial, serie).
      --serial ADRESSE[,OCTETS[,FORME]]  ecrit dans l'image de chaque carte son
                     numero de serie, a l'adresse ADRESSE (decimale ou 0x...),
                     sur OCTETS octets (de 1 a 8, 4 par defaut) : le binaire,
                     poids faible d'abord (le, par defaut) ou fort (be), ou
                     dec, chiffres decimaux (de 1 a 20). L'image doit deja
                     avoir des octets a ces adresses ; la source doit etre
                     un fichier. Demande --serial-file.
      --serial-file FICHIER  le fichier des numeros, jamais cree : une ligne,
                     le prochain numero et, apres un blanc, le dernier permis
                     (1042 1999). Chaque carte prend le sien avant tout envoi,
                     sous le verrou de FICHIER.lock : jamais deux fois le meme,
                     meme pour une carte en echec.
      --list         affiche les lecteurs qui peuvent etre des cartes (volumes
                     FAT d'un disque USB ou amovible) : prefixe, nom de volume,
                     type, taille, place libre, numero de serie USB et port
                     (vides s'ils sont inconnus), separes par des tabulations.
      --label NOM    remplace les destinations : la carte dont le nom de volume
                     est NOM (sans tenir compte de la casse) ; avec --gang,
                     toutes celles-la. Avec --wait, une carte revenue sous un
                     autre prefixe est suivie.
  -g, --gang         envoie l'image a chaque destination donnee, toutes a la
                     fois : une carte en echec est retiree, les autres
                     continuent ; un bilan dit le sort de chaque carte
                     (statut 1 si une carte n'a pas tout recu).
      --station      poste de programmation : chaque destination est un
                     emplacement ou l'on branche une carte apres l'autre ;
                     chaque carte branchee (un systeme de fichiers monte la)
                     recoit l'image a son rythme, puis doit etre retiree avant
                     la suivante. q puis Entree pour finir. Avec --label,
                     chaque lecteur de ce nom est une carte. Exclut --gang et
                     --batch ; la source doit etre un fichier.
  -h, --help         affiche cette aide (sous Windows, /? seul aussi)
      --version      affiche la version
  --                 termine les options (pour une source dont le nom commence
                     par -)

Les options se lisent de gauche a droite : la premiere option inconnue (ou sans
son argument) arrete la lecture, meme apres --help, avec le statut 2. Une
option apres fichier_hex est refusee (sauf apres --) ; sans --gang, les mots
apres la destination sont ignores, et nommes sur la sortie d'erreur.
Un seul envoi a la fois par dossier de travail (fic1.hex est verrouille).

Avant et apres chaque copie, le dossier de la destination doit etre encore la,
sur le meme systeme de fichiers : sinon la carte a disparu, et rien n'y est
plus ecrit.

Exemples :
  hexsend prog.hex /media/carte/    hexsend --check prog.hex E:\
  hexsend --gang prog.hex E:\ F:\ G:\
  hexsend --wait 30 --ready-file FIC1.RDY --fail-file FIC1.ERR prog.hex E:\
  hexsend --gang --batch --retry 2 --log journal.csv prog.hex E:\ F:\
  hexsend --list    hexsend --gang --label DFU prog.hex
  hexsend --station --wait 30 --log journal.csv prog.hex /media/p1/ /media/p2/
Statut : 0 envoye, 1 echec du transfert (dont fic1.hex deja utilise, chemin
         qui n'est pas un fichier, destination introuvable, carte en echec,
         disparue ou sans reponse, journal impossible a ecrire, source changee
         entre deux lots ou pendant l'envoi, aucune carte trouvee ou nommee,
         ou plusieurs),
         2 usage (dont destination qui est le dossier de travail ou donnee
         deux fois), 3 image refusee (rien envoye ; avec --serial, aussi sans
         --check), 255 (-1) source illisible.
         Apres Ctrl-C, SIGTERM ou SIGHUP : arret en ordre, puis fin par le
         signal (130, 143, 129) ; un second signal, une seconde au moins
         apres le premier, termine aussitot (SIGHUP jamais).)");
}
