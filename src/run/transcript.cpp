// The transcript's lines, one form for each event (and, where they differ, one for a gang run).
#include "run/transcript.hpp"

#include "system/text_format.hpp"

#include <algorithm>
#include <string_view>

// Turns an event into its finished text by a single switch on its kind, and prints nothing itself.
// What the event's number, count and text hold depends on the kind, so each case reads them in its
// own way. The gang flag changes only the refusal and retry lines. Which stream a line belongs on
// is decided apart, by told_on_standard_error, and the two totals share boards_programmed for
// their wording.
std::string transcript_lines(const board_event& event, bool gang)
{
    // Both pointers borrow the event's own strings, so they hold only as long as the event does,
    // which covers this call.
    const char* const prefix = event.prefix.c_str();
    const char* const text = event.text.c_str();
    const auto number = static_cast<unsigned long long>(event.number);
    switch (event.kind) {
    case event_kind::sending:
        return "envoi de fichier\nattente fin de transfert\n";
    case event_kind::removing:
        return "effacement de fichier\n";
    case event_kind::not_a_file:
        return formatted("%s n'est pas un fichier\n", text);
    case event_kind::refused:
        return gang ? formatted("Echec signale par la carte %s : %s\n", prefix, text)
                    : formatted("Echec signale par la carte : %s\n", text);
    case event_kind::gone:
        return formatted("La destination a disparu : %s\n", prefix);
    case event_kind::duplicate:
        return formatted("Destination en double : %s\n", prefix);
    case event_kind::followed:
        return formatted("La carte %s est revenue en %s\n", prefix, text);
    // The text holds two serials split by a line feed: "A\nB" gives end 1, then "A" and, from
    // position 2, "B". Without a line feed, end is the size, and the second min keeps substr from
    // starting past the end and throwing: the second serial is then empty.
    case event_kind::replaced: {
        const std::string_view serials = event.text;
        const std::size_t end = std::min(serials.find('\n'), serials.size());
        return formatted("Carte remplacee en %s : %s puis %s\n", prefix,
                         shown_safely(serials.substr(0, end)).c_str(),
                         shown_safely(serials.substr(std::min(end + 1, serials.size()))).c_str());
    }
    case event_kind::no_answer:
        return formatted("La carte n'a pas repondu en %llu s : %s\n", number, prefix);
    case event_kind::send_failed_to:
        return formatted("Echec de l'envoi vers %s\n", prefix);
    case event_kind::send_failed:
        return "Echec de l'envoi, transfert interrompu\n";
    case event_kind::interrupted:
        return std::string(interrupted_message) + '\n';
    case event_kind::retry:
        return gang ? formatted("Nouvel essai %llu/%llu : %s\n", number,
                                static_cast<unsigned long long>(event.count), prefix)
                    : formatted("Nouvel essai %llu/%llu\n", number,
                                static_cast<unsigned long long>(event.count));
    case event_kind::summary:
        return "Bilan : " + boards_programmed(event.number, event.count) + '\n';
    case event_kind::board_ok:
        return formatted("%s : ok\n", prefix);
    case event_kind::board_failed:
        return formatted("%s : echec au morceau %llu\n", prefix, number);
    case event_kind::not_found:
        return formatted("Destination introuvable : %s\n", prefix);
    case event_kind::source_changed:
        return "Le fichier source a change pendant l'envoi\n";
    case event_kind::chunk_unwritten:
        return "Impossible d'ecrire le fichier fic1.hex\n";
    case event_kind::image_refused:
        return event.text + '\n';
    case event_kind::no_end_record:
        return formatted("Pas d'enregistrement de fin dans %s, transfert incomplet\n", text);
    case event_kind::station_open:
        // An empty text means a station without a label, which is described by its socket count
        // instead.
        return event.text.empty()
                   ? formatted("Station : %llu emplacement%s ; q puis Entree pour finir\n",
                               static_cast<unsigned long long>(event.count),
                               event.count > 1 ? "s" : "")
                   : formatted("Station : cartes %s ; q puis Entree pour finir\n", text);
    case event_kind::board_arrived:
        return formatted("%s : carte %llu arrivee\n", prefix, number);
    case event_kind::identity_unknown:
        return formatted("Identite inconnue pour %s : un echange pendant l'envoi ne se voit pas\n",
                         prefix);
    // The text is the duration, already formatted by the sender; count is the chunks, whose French
    // plural takes an x: "12 morceaux".
    case event_kind::board_done:
        return formatted("%s : carte %llu ok (%llu morceau%s, %s s)\n", prefix, number,
                         static_cast<unsigned long long>(event.count), event.count > 1 ? "x" : "",
                         text);
    // Here number is the board and count the failed chunk, whereas board_failed carries the chunk
    // in number.
    case event_kind::board_given_up:
        return formatted("%s : carte %llu en echec au morceau %llu\n", prefix, number,
                         static_cast<unsigned long long>(event.count));
    case event_kind::board_pulled:
        return formatted("%s : carte %llu retiree\n", prefix, number);
    case event_kind::not_understood:
        return "Reponse non comprise : q puis Entree pour finir\n";
    // The number is the boards still in progress; 0 keeps the singular, "0 carte en cours".
    case event_kind::end_asked:
        return formatted("Fin demandee : %llu carte%s en cours\n", number,
                         event.number > 1 ? "s" : "");
    case event_kind::station_total:
        return "Total : " + boards_programmed(event.number, event.count) + '\n';
    // Leaves the switch for the empty string below, which tells the caller there is no line.
    case event_kind::waiting:
        break;
    }
    return {};
}

bool told_on_standard_error(event_kind kind)
{
    // A kind not listed here counts as standard output, so a new message for the operator has to
    // be added.
    return kind == event_kind::station_open || kind == event_kind::identity_unknown ||
           kind == event_kind::not_understood || kind == event_kind::end_asked;
}

std::string boards_programmed(std::uint64_t programmed, std::uint64_t boards)
{
    // Noun and participle both agree with the boards programmed, not with the total: 2 of 3 gives
    // "2 cartes sur 3 programmees". No line end is included; transcript_lines adds it.
    const char* const plural = programmed > 1 ? "s" : "";
    return formatted("%llu carte%s sur %llu programmee%s",
                     static_cast<unsigned long long>(programmed), plural,
                     static_cast<unsigned long long>(boards), plural);
}
